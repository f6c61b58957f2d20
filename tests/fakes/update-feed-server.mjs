// A fake update feed on 127.0.0.1: the feed record at /downloads/updater/latest.json and the
// packages it names, signed in minisign's format with a key made at start (Ed25519 from Node's
// crypto; "ED" signs the BLAKE2b-512 digest of the package, "Ed" the package itself), with the
// release's version and platform in the signed trusted comment, as the publisher signs them. It also
// serves the maker's release manifest at /api/client/update-manifest, which the interface reads
// from the gateway address (point the test profile's interface gateway_base here).
//
// Library use:
//   const feed = await startFakeUpdateFeed();
//   feed.publish({ version: "0.28.2", notes: "...", pkg: bytes });            // signed
//   feed.publish({ version: "0.28.2", pkg: bytes, serve: tamperedBytes });    // signature of pkg
//   feed.publish({ version: "0.28.2", pkg: oldBytes, signedVersion: "0.28.0" }); // an older release's signature
//   feed.setManifest({ schema: "velmora-client-releases/v1", channels: { stable: {...} } });
//   feed.endpoint, feed.pubkey (base64 of the public-key file), feed.requests, await feed.close()

import crypto from "node:crypto";
import http from "node:http";

const FEED_PATH = "/downloads/updater/latest.json";
const MANIFEST_PATH = "/api/client/update-manifest";

/** The trusted comment a publisher signs for a release (format in docs/architecture.md). */
export function releaseComment(version, platform, timestamp = 1766016000) {
  return `timestamp:${timestamp}\tfile:velmora-${version}-${platform}\tversion:${version}\tplatform:${platform}`;
}

/** A minisign key pair: the public-key file, and signing in both forms. */
export function makeMinisignKey(keyId = crypto.randomBytes(8)) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  const idHex = Buffer.from(keyId).reverse().toString("hex").toUpperCase();
  const publicFile =
    `untrusted comment: minisign public key ${idHex}\n` + Buffer.concat([Buffer.from("Ed"), keyId, raw]).toString("base64") + "\n";
  const sign = (bytes) => crypto.sign(null, bytes, privateKey);
  return {
    keyId,
    publicFile,
    /** The signature file of `data`; `trustedComment` is signed with it. */
    signFile(data, { prehashed = true, trustedComment = "timestamp:1766016000\tfile:velmora" } = {}) {
      const signed = prehashed ? crypto.createHash("blake2b512").update(data).digest() : Buffer.from(data);
      const sig = sign(signed);
      const global = sign(Buffer.concat([sig, Buffer.from(trustedComment)]));
      return (
        "untrusted comment: signature from minisign secret key\n" +
        Buffer.concat([Buffer.from(prehashed ? "ED" : "Ed"), keyId, sig]).toString("base64") +
        `\ntrusted comment: ${trustedComment}\n` +
        global.toString("base64") +
        "\n"
      );
    },
  };
}

export async function startFakeUpdateFeed({ platform = "linux-x86_64", key = makeMinisignKey() } = {}) {
  let feed = null;
  let manifest = null;
  const packages = new Map();
  const requests = [];
  let counter = 0;
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url });
    if (req.url === MANIFEST_PATH) {
      // The web view reads it from its own origin: an anonymous cross-origin GET.
      const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "accept", "cache-control": "no-store" };
      if (req.method === "OPTIONS") {
        res.writeHead(204, cors);
        res.end();
      } else if (manifest) {
        res.writeHead(200, { ...cors, "content-type": "application/json" });
        res.end(JSON.stringify(manifest));
      } else {
        res.writeHead(404, cors);
        res.end();
      }
      return;
    }
    if (req.method === "GET" && req.url === FEED_PATH && feed) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(feed));
      return;
    }
    const body = req.method === "GET" ? packages.get(req.url) : undefined;
    if (!body) {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": body.length });
    // In pieces, so the program sees a download that takes more than one read.
    const step = 256 * 1024;
    for (let i = 0; i < body.length; i += step) res.write(body.subarray(i, i + step));
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    endpoint: base + FEED_PATH,
    /** The configuration's form of the key: base64 of the public-key file. */
    pubkey: Buffer.from(key.publicFile).toString("base64"),
    key,
    requests,
    /**
     * Offers a release. `pkg` is what is signed; `serve` (default `pkg`) is what is sent;
     * `signature` replaces the signature text (base64 of the file; "" for an unsigned one).
     * The trusted comment names `signedVersion` (default `version`) and `signedPlatform`
     * (default the feed's platform), or is `trustedComment` when given.
     */
    publish({
      version,
      notes = "",
      date = "2026-12-18T00:00:00Z",
      pkg,
      serve = pkg,
      signature,
      prehashed = true,
      signedVersion = version,
      signedPlatform = platform,
      trustedComment = releaseComment(signedVersion, signedPlatform),
    }) {
      const path = `/packages/velmora-${version}-${++counter}`;
      packages.set(path, Buffer.from(serve));
      const sig = signature ?? Buffer.from(key.signFile(Buffer.from(pkg), { prehashed, trustedComment })).toString("base64");
      feed = { version, notes, pub_date: date, platforms: { [platform]: { url: base + path, signature: sig } } };
      return feed;
    },
    setManifest(value) {
      manifest = value;
    },
    withdraw() {
      feed = null;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
