import { useLocale } from "../../i18n/LocaleProvider";
import { modelLabel, modelLabelWithVision } from "../../models/capabilities";
import { IconButton, Select } from "../../ui";
import type { ChatTopBarProps } from "./types";
import "./transcript.css";

type Translate = (key: string, values?: Record<string, string | number>) => string;

export interface ModelListOption {
  value: string;
  label: string;
}

export interface ModelList {
  options: ModelListOption[];
  /** The chosen option's value ("" when none). */
  value: string;
  disabled: boolean;
  title: string;
  choose(value: string): void;
}

const HOSTED_PROVIDER = "velmora";
const SEP = "\u0000";

/** The model name before any "@", labelled with the hosted provider. */
function hostedLabel(model: string): string {
  const at = model.indexOf("@");
  return modelLabel(at >= 0 ? model.slice(0, at) : model, HOSTED_PROVIDER);
}

function sameHostedModel(a: string | null | undefined, b: string): boolean {
  if (!a) return false;
  return a === b || a.split("@")[0] === b.split("@")[0];
}

/** The top bar's model list for the current route. */
export function buildModelList(p: ChatTopBarProps, t: Translate): ModelList {
  if (p.route === "confidential") {
    const engines = p.confidentialEngines ?? [];
    const healthy = engines.filter((e) => e.healthy);
    const errorTitle = p.confidentialEnginesError ?? null;
    if (healthy.length > 1) {
      const pairs = healthy
        .flatMap((e) => e.models.map((m) => ({ engine: e.engine_id, model: m })))
        .sort((a, b) => a.engine.localeCompare(b.engine) || a.model.localeCompare(b.model));
      const chosen = pairs.find((pr) => pr.engine === p.confidentialEngineId && sameHostedModel(p.chatModel, pr.model));
      return {
        options: pairs.map((pr) => ({ value: pr.engine + SEP + pr.model, label: `${hostedLabel(pr.model)} (${pr.engine})` })),
        value: chosen ? chosen.engine + SEP + chosen.model : "",
        disabled: pairs.length === 0,
        title: errorTitle ?? (pairs.length === 0 ? t("topbar.noConfidentialModels") : t("topbar.inferenceConfidentialHint")),
        choose: (value) => {
          const [engine, model] = value.split(SEP);
          if (engine && model) p.onSelectEngineModel?.(engine, model);
        },
      };
    }
    const engine = engines.find((e) => e.engine_id === p.confidentialEngineId) ?? null;
    if (!engine) {
      return {
        options: [{ value: "", label: t("topbar.selectConfidentialEngineFirst") }],
        value: "",
        disabled: true,
        title: errorTitle ?? t("topbar.selectConfidentialEngineFirst"),
        choose: () => undefined,
      };
    }
    if (engine.models.length === 0) {
      return {
        options: [{ value: "", label: t("topbar.noConfidentialModels") }],
        value: "",
        disabled: true,
        title: errorTitle ?? t("topbar.noConfidentialModels"),
        choose: () => undefined,
      };
    }
    const chosen = engine.models.find((m) => sameHostedModel(p.chatModel, m)) ?? "";
    return {
      options: engine.models.map((m) => ({ value: m, label: hostedLabel(m) })),
      value: chosen,
      disabled: false,
      title: errorTitle ?? t("topbar.inferenceConfidentialHint"),
      choose: (model) => p.onSelectEngineModel?.(engine.engine_id, model),
    };
  }

  const title = p.chatApiError ?? p.chatApiBase;
  const entries = p.localModelEntries ?? [];
  if (entries.length > 1) {
    const chosen = entries.find((e) => e.endpointId === p.localChatEndpointId && e.model === p.chatModel);
    return {
      options: entries.map((e) => ({ value: e.endpointId + SEP + e.model, label: `${e.model} (${e.endpointLabel})` })),
      value: chosen ? chosen.endpointId + SEP + chosen.model : "",
      disabled: false,
      title,
      choose: (value) => {
        const [endpoint, model] = value.split(SEP);
        if (endpoint !== undefined && model !== undefined) p.onSelectLocalEntry?.(endpoint, model);
      },
    };
  }
  if (p.chatModels.length === 0) {
    return {
      options: [{ value: "", label: p.chatApiError ? t("topbar.apiUnreachable") : t("topbar.noModels") }],
      value: "",
      disabled: true,
      title,
      choose: () => undefined,
    };
  }
  return {
    options: p.chatModels.map((m) => ({ value: m, label: modelLabelWithVision(m, p.chatModelProvider, p.modelCatalog ?? []) })),
    value: p.chatModel && p.chatModels.includes(p.chatModel) ? p.chatModel : "",
    disabled: false,
    title,
    choose: (model) => p.onSelectModel(model),
  };
}

/** Help, the trust and route chip, the main chat model and the refresh button. */
export function ChatTopBar(props: ChatTopBarProps) {
  const { t } = useLocale();
  const list = buildModelList(props, t);
  const help = <IconButton label={t("settings.openHelp")} icon="help" className="topbar-button" onClick={props.onOpenHelp} />;
  const refresh = <IconButton label={t("topbar.refreshModels")} icon="refresh" className="topbar-button" onClick={props.onRefresh} />;
  // The empty first option while no model is chosen from a list that has some.
  const options = list.value === "" && !list.disabled ? [{ value: "", label: "", disabled: true }, ...list.options] : list.options;
  const select = (
    <Select
      className="ui-select topbar-model"
      aria-label={t("topbar.modelLabel")}
      title={list.title}
      value={list.value}
      disabled={list.disabled}
      options={options}
      onChoose={list.choose}
      data-testid="model-select"
    />
  );
  if (props.narrow) {
    return (
      <header className="chat-topbar chat-topbar-narrow">
        <div className="chat-topbar-row">
          <IconButton label={t("nav.openMenu")} icon="menu" className="topbar-button" onClick={props.onOpenMenu} />
          <img className="topbar-logo" src="/velmora-logo.svg" alt="" width={24} height={24} />
          <span className="topbar-brand">{t("common.appName")}</span>
          <span className="chat-topbar-spacer" />
          {help}
          {refresh}
        </div>
        <div className="chat-topbar-row">
          {props.trustChip}
          {select}
        </div>
      </header>
    );
  }
  return (
    <header className="chat-topbar">
      {help}
      {props.trustChip}
      {select}
      {refresh}
    </header>
  );
}
