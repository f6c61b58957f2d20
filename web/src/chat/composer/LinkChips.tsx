// The web addresses of the draft and, while a message is sent, how far the fetch of each got.
import { useLocale } from "../../i18n/LocaleProvider";
import { Chip, type ChipTone } from "../../ui";
import { useChat } from "../provider/ChatProvider";
import { detectLinks, type UrlFetchStatus } from "../search";

const STATE_KEYS: Record<UrlFetchStatus["status"] | "willFetch", string> = {
  willFetch: "urlFetch.composer.willFetch",
  pending: "urlFetch.composer.willFetch",
  fetching: "urlFetch.composer.fetching",
  ok: "urlFetch.composer.ok",
  failed: "urlFetch.composer.failed",
};

const TONES: Record<UrlFetchStatus["status"] | "willFetch", ChipTone> = {
  willFetch: "neutral",
  pending: "neutral",
  fetching: "accent",
  ok: "success",
  failed: "danger",
};

export function LinkChips({ draft }: { draft: string }) {
  const { t } = useLocale();
  const chat = useChat();
  const progress = chat.urlFetchProgress;
  const entries: Array<{ address: string; state: UrlFetchStatus["status"] | "willFetch" }> =
    progress.length > 0
      ? progress.map((p) => ({ address: p.displayUrl || p.url, state: p.status }))
      : detectLinks(draft, { attachmentFileNames: chat.pendingAttachments.map((a) => a.fileName) }).map((l) => ({ address: l.raw, state: "willFetch" }));
  if (entries.length === 0) return null;
  return (
    <ul className="link-chips" aria-live="polite" data-testid="link-chips">
      {entries.map((e, i) => {
        const state = t(STATE_KEYS[e.state]);
        return (
          <li key={`${e.address}-${i}`}>
            <Chip tone={TONES[e.state]} title={`${e.address} — ${state}`}>
              {e.address} <span className="link-chip-state">{state}</span>
            </Chip>
          </li>
        );
      })}
    </ul>
  );
}
