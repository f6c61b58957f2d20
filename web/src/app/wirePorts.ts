// Hands the transports the frame's real modules: the diagnostics log and the native HTTP bridge.
import { configureTransportPorts } from "../transport/runtimePorts";
import { nativeVrimHttpPost, nativeVrimHttpPostStream } from "../transport/nativeVrimHttp";
import { logDiagnostic } from "../diagnostics/diagnosticsLog";
import { isDesktopRuntime } from "../bridge/runtime";

export function wireTransportPorts(): void {
  configureTransportPorts({
    logDiagnostic,
    ...(isDesktopRuntime() ? { post: nativeVrimHttpPost, postStream: nativeVrimHttpPostStream } : {}),
  });
}
