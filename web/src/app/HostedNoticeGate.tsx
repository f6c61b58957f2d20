import type { ReactNode } from "react";

/** The hosted edition shows a notice here first; the desktop program renders its children unchanged. */
export function HostedNoticeGate({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
