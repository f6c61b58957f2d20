// Hands the transports the frame's real modules: the diagnostics log and the native HTTP bridge.
import { configureTransportPorts } from "../transport/runtimePorts";
import { nativeVrimHttpPost, nativeVrimHttpPostStream } from "../transport/nativeVrimHttp";
import { logDiagnostic } from "../diagnostics/diagnosticsLog";
import { isDesktopRuntime } from "../bridge/runtime";
import { setPartLoadFailureSink } from "../ui/lazyPart";

export function wireTransportPorts(): void {
  setPartLoadFailureSink((part, err) => logDiagnostic("error", `could not load the ${part}`, err instanceof Error ? err.message : String(err)));
  configureTransportPorts({
    logDiagnostic,
    ...(isDesktopRuntime() ? { post: nativeVrimHttpPost, postStream: nativeVrimHttpPostStream } : {}),
  });
}
