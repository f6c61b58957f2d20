// SEV-SNP evidence through the real program: the genuine Milan report and its VCEK verify
// through desktop_verify_snp_with_collateral, and forged evidence is answered with a failure
// report (never a rejected call).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Driver, freshHome } from "./lib/webdriver.mjs";

const data = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../libs/quorvel-attest/tests/data/snp");
let driver;
let home;

before(async () => {
  home = freshHome("attest");
  driver = await Driver.startIn(home);
});

after(async () => {
  if (driver) await driver.quit();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("a genuine Milan report verifies and a forged one is reported as failed", async () => {
  const report = fs.readFileSync(path.join(data, "milan-report.bin"));
  const vcekDerB64 = fs.readFileSync(path.join(data, "milan-vcek.der")).toString("base64");

  const good = await driver.invoke("desktop_verify_snp_with_collateral", { quoteB64: report.toString("base64"), vcekDerB64 });
  assert.ok("ok" in good, good.err);
  assert.equal(good.ok.ok, true);
  assert.equal(good.ok.productName, "Milan");
  assert.equal(
    good.ok.launchMeasurementHex,
    "7a1e5c266c0108dbc9bb94fa926951320940915d0aafb42464bd88b579ea158d3e1a0dc39b2c60bd95b9c480cd81841f",
  );
  assert.equal(good.ok.error, null);

  const forged = Buffer.from(report);
  forged[0x50] ^= 1; // REPORT_DATA
  const bad = await driver.invoke("desktop_verify_snp_with_collateral", {
    quoteB64: forged.toString("base64"),
    vcekDerB64,
    rejectDebug: true,
  });
  assert.ok("ok" in bad, bad.err);
  assert.equal(bad.ok.ok, false);
  assert.match(bad.ok.error, /^quote: SNP VCEK\/chain verify: /);
  assert.equal(bad.ok.productName, "");

  const malformed = await driver.invoke("desktop_verify_snp_with_collateral", { quoteB64: 5, vcekDerB64 });
  assert.ok("err" in malformed);
});
