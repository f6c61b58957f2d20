// The running build the update controller's tests start from.
import type { ClientVersion } from "../account/identity/clientVersion";

export const RUNNING_BUILD: ClientVersion = {
  version: "0.28.1",
  platformVersion: "0.28.0",
  clientRevision: 1,
  versionCode: 28000001,
  build: "28000001",
  source: "desktop-shell",
};
