// General → Preferences → Reply limits: thinking mode, reply stream idle timeout, output budget.
// The fields start from storage whenever the settings sheet opens (it mounts them afresh).
import { useState, type ReactNode } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import {
  effectiveOutputBudget,
  effectiveStreamIdleTimeout,
  OUTPUT_BUDGET,
  readThinkingMode,
  writeOutputBudgetOverride,
  writeStreamIdleOverride,
  writeThinkingMode,
  type ThinkingMode,
} from "../settings/chatSettings";
import { Button, TextField } from "../ui";
import { checkIdleTimeoutSeconds, checkOutputTokens, IDLE_SECONDS, type LimitCheck } from "./replyLimits";

const THINKING: readonly { mode: ThinkingMode; label: string; hint: string }[] = [
  { mode: "auto", label: "settings.mainModelThinkingAuto", hint: "settings.mainModelThinkingAutoHint" },
  { mode: "on", label: "settings.mainModelThinkingOn", hint: "settings.mainModelThinkingOnHint" },
  { mode: "off", label: "settings.mainModelThinkingOff", hint: "settings.mainModelThinkingOffHint" },
];

function ThinkingSetting() {
  const { t } = useLocale();
  const [mode, setMode] = useState<ThinkingMode>(readThinkingMode);
  return (
    <fieldset className="settings-block">
      <legend>
        <h4>{t("settings.mainModelThinkingHeading")}</h4>
      </legend>
      <p className="settings-hint">{t("settings.mainModelThinkingDesc")}</p>
      {THINKING.map((o) => (
        <label key={o.mode} className="settings-radio">
          <input
            type="radio"
            name="thinking-mode"
            value={o.mode}
            checked={mode === o.mode}
            onChange={() => {
              writeThinkingMode(o.mode);
              setMode(o.mode);
            }}
          />
          <span>{t(o.label)}</span>
          <span className="settings-hint"> {t(o.hint)}</span>
        </label>
      ))}
      <p className="settings-hint">{t("settings.mainModelThinkingTaskNote")}</p>
    </fieldset>
  );
}

interface LimitFormProps {
  prefix: "streamTimeout" | "maxOutputTokens";
  heading: string;
  desc: ReactNode;
  range: string;
  min: number;
  max: number;
  step: number;
  read: () => number;
  check: (text: string) => LimitCheck;
  store: (value: number | null) => void;
  invalidKey: string;
  outOfRangeKey: string;
  saveKey: string;
  clearKey: string;
  labelKey: string;
}

function LimitForm(p: LimitFormProps) {
  const { t } = useLocale();
  const [text, setText] = useState(() => String(p.read()));
  const [error, setError] = useState<string | null>(null);
  const save = () => {
    const r = p.check(text);
    if (!r.ok) {
      setError(r.error === "invalid" ? t(p.invalidKey) : t(p.outOfRangeKey, { min: r.min, max: r.max }));
      return;
    }
    p.store(r.value);
    setText(String(p.read()));
    setError(null);
  };
  const clear = () => {
    p.store(null);
    setText(String(p.read()));
    setError(null);
  };
  return (
    <section className="settings-block" data-testid={`settings-${p.prefix}`}>
      <h4>{p.heading}</h4>
      <p className="settings-hint">{p.desc}</p>
      <p className="settings-hint">{p.range}</p>
      <TextField
        label={t(p.labelKey)}
        type="number"
        min={p.min}
        max={p.max}
        step={p.step}
        value={text}
        error={error ?? undefined}
        onChange={(e) => {
          setText(e.target.value);
          setError(null);
        }}
      />
      <div className="settings-actions">
        <Button onClick={save}>{t(p.saveKey)}</Button>
        <Button variant="ghost" onClick={clear}>
          {t(p.clearKey)}
        </Button>
      </div>
    </section>
  );
}

export function ReplyLimits() {
  const { t } = useLocale();
  return (
    <section className="settings-block">
      <h3>{t("settings.replyLimitsHeading")}</h3>
      <p className="settings-hint">{t("settings.replyLimitsDesc")}</p>
      <ThinkingSetting />
      <LimitForm
        prefix="streamTimeout"
        heading={t("settings.streamTimeoutHeading")}
        desc={t("settings.streamTimeoutDesc")}
        range={t("settings.streamTimeoutRange", { min: IDLE_SECONDS.min, max: IDLE_SECONDS.max })}
        min={IDLE_SECONDS.min}
        max={IDLE_SECONDS.max}
        step={1}
        read={() => Math.floor(effectiveStreamIdleTimeout() / 1000)}
        check={checkIdleTimeoutSeconds}
        store={writeStreamIdleOverride}
        invalidKey="settings.streamTimeoutInvalidSec"
        outOfRangeKey="settings.streamTimeoutOutOfRange"
        saveKey="settings.streamTimeoutSave"
        clearKey="settings.streamTimeoutClear"
        labelKey="settings.streamTimeoutLabel"
      />
      <LimitForm
        prefix="maxOutputTokens"
        heading={t("settings.maxOutputTokensHeading")}
        desc={t("settings.maxOutputTokensDesc", { default: OUTPUT_BUDGET.default.toLocaleString("en-US") })}
        range={t("settings.maxOutputTokensRange", { min: OUTPUT_BUDGET.min, max: OUTPUT_BUDGET.max })}
        min={OUTPUT_BUDGET.min}
        max={OUTPUT_BUDGET.max}
        step={256}
        read={effectiveOutputBudget}
        check={checkOutputTokens}
        store={writeOutputBudgetOverride}
        invalidKey="settings.maxOutputTokensInvalid"
        outOfRangeKey="settings.maxOutputTokensOutOfRange"
        saveKey="settings.maxOutputTokensSave"
        clearKey="settings.maxOutputTokensClear"
        labelKey="settings.maxOutputTokensLabel"
      />
    </section>
  );
}
