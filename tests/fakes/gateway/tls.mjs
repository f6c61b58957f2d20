// A throw-away test CA and one server certificate for the fake hosts, made with the openssl
// command-line tool in a temporary folder (node:crypto cannot issue certificates).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

/** { caPem, keyPem, certPem } for a certificate naming `hostnames` and 127.0.0.1. */
export function makeTestPki(hostnames) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-fake-pki-"));
  const f = (name) => path.join(dir, name);
  const run = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  try {
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
      "-subj", "/CN=Velmora Fake World Test CA", "-keyout", f("ca.key"), "-out", f("ca.pem"),
      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=fake-world",
      "-keyout", f("srv.key"), "-out", f("srv.csr"));
    const san = [...hostnames.map((h) => `DNS:${h}`), "IP:127.0.0.1"].join(",");
    fs.writeFileSync(f("ext.cnf"),
      `subjectAltName=${san}\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n`);
    run("x509", "-req", "-in", f("srv.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial",
      "-days", "2", "-extfile", f("ext.cnf"), "-out", f("srv.pem"));
    return {
      caPem: fs.readFileSync(f("ca.pem"), "utf8"),
      keyPem: fs.readFileSync(f("srv.key"), "utf8"),
      certPem: fs.readFileSync(f("srv.pem"), "utf8"),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
