import { expect, test } from "vitest";
import { isLocalOrPrivateHost } from "./hosts";

test.each([
  ["localhost", true], ["LOCALHOST", true], ["app.localhost", true], ["printer.local", true], ["0.0.0.0", true],
  ["10.1.2.3", true], ["127.0.0.1", true], ["0.1.2.3", true], ["169.254.1.1", true],
  ["172.16.0.1", true], ["172.31.255.255", true], ["172.32.0.1", false], ["172.15.0.1", false],
  ["192.168.0.10", true], ["192.169.0.1", false], ["10.0.0.256", false], ["8.8.8.8", false],
  ["[::1]", true], ["::", true], ["fe80::1%eth0", true], ["fd12::1", true], ["fc00::2", true], ["2001:db8::1", false],
  ["", false], ["example.com", false], ["localhost.example.com", false], ["10.0.0.1.example", false],
  // Each range's octets crossed one at a time, and an address inside a longer name.
  ["169.253.0.1", false], ["168.254.0.1", false], ["11.254.0.1", false], ["173.16.0.1", false], ["12.20.0.1", false],
  ["193.168.0.1", false], ["1.168.0.1", false], ["11.0.0.1", false], ["126.0.0.1", false], ["1.0.0.1", false],
  ["evil.10.1.2.3", false], ["10.1.2.3x", false],
])("%s local: %s", (host, want) => {
  expect(isLocalOrPrivateHost(host)).toBe(want);
});
