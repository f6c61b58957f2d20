// The signed-in user's Quorvel API keys: usage, creation (the secret is shown once), revocation.
import { useCallback, useEffect, useState } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Dialog, TextField } from "../../ui";
import { apiKeyErrorKey, apiKeyLoadErrorKey, createApiKey, listApiKeys, revokeApiKey, type ApiKeyList, type ApiKeyRecord } from "./apiKeysClient";

const codeOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ApiKeysPanel() {
  const { t, locale } = useLocale();
  const fmtLocale = locale === "zh-CN" ? "zh-CN" : "en-US";
  const [list, setList] = useState<ApiKeyList | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [label, setLabel] = useState("");
  const [busy, setBusy] = useState<"idle" | "creating" | "revoking">("idle");
  const [secret, setSecret] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [copyFailed, setCopyFailed] = useState(false);
  const [ack, setAck] = useState(false);
  const [confirming, setConfirming] = useState<ApiKeyRecord | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError("");
    try {
      setList(await listApiKeys());
    } catch (e) {
      setList(null);
      setError(t(apiKeyLoadErrorKey(codeOf(e))));
    } finally {
      setLoading(false);
    }
  }, [t]);
  useEffect(() => {
    void load();
  }, [load]);

  const errorText = (e: unknown) => t(apiKeyErrorKey(codeOf(e)), { max: list?.maxActiveKeys ?? 0 });

  const create = async () => {
    setError("");
    setBusy("creating");
    try {
      const r = await createApiKey(label.trim());
      setSecret(r.apiKey);
      setAck(false);
      setCopied(false);
      setCopyFailed(false);
      setLabel("");
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy("idle");
    }
  };

  const revoke = async (key: ApiKeyRecord) => {
    setError("");
    setBusy("revoking");
    try {
      await revokeApiKey(key.keyId);
      setConfirming(null);
      setList((l) => {
        if (!l) return l;
        const keys = l.keys.map((k) => (k.keyId === key.keyId ? { ...k, revokedAt: k.revokedAt ?? Date.now() } : k));
        return { ...l, keys, activeCount: keys.filter((k) => k.revokedAt === null).length };
      });
      setBusy("idle");
      await load();
    } catch (e) {
      setError(errorText(e));
      setBusy("idle");
    }
  };

  const num = (n: number) => n.toLocaleString(fmtLocale);
  const active = list?.keys.filter((k) => k.revokedAt === null) ?? [];
  const atLimit = !!list && list.activeCount >= list.maxActiveKeys;

  return (
    <section className="settings-block" data-testid="api-keys-panel">
      {/* A heading of the Account tab, of the same size as the tab's own. */}
      <h3>{t("settings.apiKeysTitle")}</h3>
      <p className="muted">{t("settings.apiKeysHint")}</p>
      {loading && <p>{t("settings.apiKeysLoading")}</p>}
      {list && !loading && (
        <p>
          {t("settings.apiKeysSlots", { active: list.activeCount, max: list.maxActiveKeys })}
          {list.monthlyQuota > 0 && <> · {t("settings.apiKeysMonthlyQuota", { used: num(list.usedThisMonth), quota: num(list.monthlyQuota) })}</>}
        </p>
      )}
      {secret !== null ? (
        <div className="api-key-secret">
          <h4>{t("settings.apiKeysShowOnceTitle")}</h4>
          <p>{t("settings.apiKeysShowOnceBody")}</p>
          <pre className="break-anywhere" data-testid="api-key-secret">{secret}</pre>
          <Button
            onClick={() =>
              void navigator.clipboard
                .writeText(secret)
                .then(() => ((setCopied(true), setCopyFailed(false))))
                .catch(() => setCopyFailed(true))
            }
          >
            {copied ? t("settings.apiKeysCopied") : t("settings.apiKeysCopy")}
          </Button>
          {copyFailed && <p role="alert">{t("settings.apiKeysCopyFailed")}</p>}
          <label>
            <input type="checkbox" checked={ack} onChange={(e) => setAck(e.target.checked)} /> {t("settings.apiKeysStoredAck")}
          </label>
          <Button
            variant="primary"
            disabled={!ack}
            onClick={() => {
              setSecret(null);
              setAck(false);
              setCopied(false);
            }}
          >
            {t("settings.apiKeysDismissSecret")}
          </Button>
        </div>
      ) : (
        list &&
        (atLimit ? (
          <p>{t("settings.apiKeysLimitReached", { max: list.maxActiveKeys })}</p>
        ) : (
          <div className="api-key-create">
            <TextField label={t("settings.apiKeysLabel")} id="quorvel-key-label" name="quorvel-key-label" maxLength={64} placeholder={t("settings.apiKeysLabelPlaceholder")} value={label} onChange={(e) => setLabel(e.target.value)} />
            <Button variant="primary" disabled={busy === "creating" || label.trim() === ""} onClick={() => void create()}>
              {busy === "creating" ? t("settings.apiKeysCreating") : t("settings.apiKeysCreate")}
            </Button>
          </div>
        ))
      )}
      <ul>
        {active.map((k) => (
          <li key={k.keyId}>
            <strong>{k.label || k.keyId}</strong> <code>{k.prefix}</code>{" "}
            {t("settings.apiKeysLastUsed", {
              when: k.lastUsedAt === null ? t("settings.apiKeysNeverUsed") : new Date(k.lastUsedAt).toLocaleString(fmtLocale, { dateStyle: "medium", timeStyle: "short" }),
            })}
            <Button disabled={busy === "revoking"} onClick={() => ((setError(""), setConfirming(k)))}>
              {t("settings.apiKeysRevoke")}
            </Button>
          </li>
        ))}
      </ul>
      {list && !loading && active.length === 0 && <p>{t("settings.apiKeysEmpty")}</p>}
      {error && !confirming && (
        <p className="auth-form-error" role="alert">
          {error}
        </p>
      )}
      <Dialog
        open={confirming !== null}
        role="alertdialog"
        title={<span id="velmora-quorvel-revoke-title">{t("settings.apiKeysRevokeTitle")}</span>}
        onClose={() => {
          if (busy !== "revoking") setConfirming(null);
        }}
        testId="api-key-revoke"
        actions={
          <>
            <Button onClick={() => ((setConfirming(null), setBusy("idle")))}>{t("chat.cancel")}</Button>
            <Button variant="danger" disabled={busy === "revoking"} onClick={() => confirming && void revoke(confirming)}>
              {busy === "revoking" ? t("settings.apiKeysRevoking") : t("settings.apiKeysRevoke")}
            </Button>
          </>
        }
      >
        <p id="velmora-quorvel-revoke-desc">
          {t("settings.apiKeysRevokeConfirm")} <strong>{confirming ? confirming.label.trim() || confirming.keyId : ""}</strong>
        </p>
        {error && confirming && (
          <p className="auth-form-error" role="alert">
            {error}
          </p>
        )}
      </Dialog>
    </section>
  );
}
