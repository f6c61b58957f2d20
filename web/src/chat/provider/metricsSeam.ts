// The metrics records of a send (the chat's folder, an attached skill), posted only while the
// remote configuration switches them on.
import type { SendFeatureHost } from "../pipeline/featureHost";
import type { SendExtensions } from "../pipeline/types";
import { metricsAddresses, postQueryMetric, postSkillAttachMetric, queryMetricRecord, skillAttachRecord } from "../pipeline/metrics";

export function metricsSeam(host: SendFeatureHost): Pick<SendExtensions, "recordQueryMetrics" | "recordSkillAttachMetric"> {
  return {
    recordQueryMetrics: (chatId) => {
      const to = metricsAddresses(host.config());
      if (!to) return;
      void host.store
        .listSummaries()
        .then((list) => postQueryMetric(to.query, queryMetricRecord(list.find((s) => s.id === chatId))))
        .catch(() => {});
    },
    recordSkillAttachMetric: (skill) => {
      const to = metricsAddresses(host.config());
      if (to) postSkillAttachMetric(to.skillAttach, skillAttachRecord(skill));
    },
  };
}
