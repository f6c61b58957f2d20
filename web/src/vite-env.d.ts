/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_VELMORA_APP_VERSION?: string;
  readonly VITE_VELMORA_PLATFORM_VERSION?: string;
  readonly VITE_VELMORA_CLIENT_REVISION?: string;
  readonly VITE_VELMORA_VERSION_CODE?: string;
  readonly VITE_VELMORA_BUILD_LABEL?: string;
  readonly VITE_VELMORA_GATEWAY_BASE?: string;
  readonly VITE_VELMORA_CLIENT_ID?: string;
  readonly VITE_VELMORA_WEBSITE_BASE?: string;
  readonly VITE_VELMORA_GITHUB_WEB_BASE?: string;
  readonly VITE_VELMORA_GITHUB_API_BASE?: string;
  readonly VITE_VELMORA_GITHUB_OWNER?: string;
  readonly VITE_VELMORA_PLATFORM_BINARIES_KEY?: string;
  readonly VITE_VELMORA_GOLDEN_DIGESTS_KEY?: string;
  readonly VITE_VELMORA_MAINTENANCE_KEY?: string;
  readonly VITE_VELMORA_QUORVEL_EDGE?: string;
}
