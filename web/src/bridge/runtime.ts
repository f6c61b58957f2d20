// Which edition of the interface is running: the desktop program, the mobile container or a hosted web page.
import { safeLocalGet } from "../settings/storage";

export function isDesktopRuntime(): boolean {
  if (typeof window === "undefined") return false;
  if ("__VELMORA__" in window && window.__VELMORA__ !== undefined) return true;
  return window.__VELMORA_DESKTOP__ === true;
}

interface MobileContainer {
  isNativePlatform?: () => boolean;
}

export function isMobileRuntime(): boolean {
  if (typeof window === "undefined") return false;
  if (isDesktopRuntime()) return false;
  try {
    const cap = (window as unknown as { Capacitor?: MobileContainer }).Capacitor;
    return !!cap && typeof cap.isNativePlatform === "function" && cap.isNativePlatform() === true;
  } catch {
    return false;
  }
}

export function isHostedWebRuntime(): boolean {
  return typeof window !== "undefined" && !isDesktopRuntime() && !isMobileRuntime();
}

export function isAppRuntime(): boolean {
  return isDesktopRuntime() || isMobileRuntime();
}

export const GUEST_BROWSING_KEY = "velmora.auth.guestBrowsing";

export function isGuestBrowsing(): boolean {
  if (isHostedWebRuntime()) return false;
  return safeLocalGet(GUEST_BROWSING_KEY) === "1";
}

/** The routes and account screens show the public landing and sign-in pages only on the hosted web. */
export function usesPublicLandingPages(): boolean {
  return isHostedWebRuntime() && !isGuestBrowsing();
}

export function accountsEnabled(): boolean {
  return true;
}
