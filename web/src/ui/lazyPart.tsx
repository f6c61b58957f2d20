// Parts of the interface that load on first use: their code is a chunk of its own, fetched the
// first time the part is shown. While it loads a small status stands in its place; a chunk that
// cannot be loaded shows a text saying so (the raw error goes to the failure sink, which the
// frame wires to the diagnostics log), and the next showing tries again.
import { createElement, useEffect, useState, type ComponentType, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { useLocale } from "../i18n/LocaleProvider";
import { Dialog } from "./Dialog";
import { Spinner } from "./feedback";
import { Button } from "./Button";

type FailureSink = (part: string, error: unknown) => void;
let failureSink: FailureSink = () => {};

/** Where load failures are reported (the diagnostics log, wired at start). */
export function setPartLoadFailureSink(sink: FailureSink): void {
  failureSink = sink;
}

/** A value of a module loaded on first use (a part's component, a pipeline's functions). */
export interface LazyValue<T> {
  /** The value when it has been loaded. */
  get(): T | null;
  /** Loads the value once; later calls share that load. A failed load is not kept: the next call tries again. */
  load(): Promise<T>;
  /** The value once loaded; starts loading it when `needed`, and renders again when it comes. */
  use(needed: boolean): T | null;
}

export function lazyValue<T>(name: string, importValue: () => Promise<T>): LazyValue<T> {
  let loaded: T | null = null;
  let pending: Promise<T> | null = null;
  const get = () => loaded;
  const load = () =>
    (pending ??= importValue().then(
      (v) => (loaded = v),
      (err: unknown) => {
        pending = null;
        throw err;
      },
    ));
  function use(needed: boolean): T | null {
    const [value, setValue] = useState<T | null>(get);
    useEffect(() => {
      if (!needed || value !== null) return;
      let live = true;
      load().then(
        (v) => {
          if (live) setValue(() => v);
        },
        (err: unknown) => failureSink(name, err),
      );
      return () => {
        live = false;
      };
    }, [needed, value]);
    return value ?? loaded;
  }
  return { get, load, use };
}

export interface LazyPart<P> {
  /** Renders the part once loaded; `fallback` while it loads; `failed` when it could not be. */
  Render: ComponentType<{ props: P; fallback?: ReactNode; failed: (retry: () => void) => ReactNode }>;
  /** Starts loading (for callers that know the part is about to be shown). */
  load(): Promise<ComponentType<P>>;
}

/** A part whose module is imported by `load` the first time it is rendered. */
export function lazyPart<P extends object>(name: string, importPart: () => Promise<ComponentType<P>>): LazyPart<P> {
  const value = lazyValue(name, importPart);
  const load = value.load;
  function Render({ props, fallback = null, failed }: { props: P; fallback?: ReactNode; failed: (retry: () => void) => ReactNode }) {
    const [part, setPart] = useState<ComponentType<P> | null>(value.get);
    const [failure, setFailure] = useState(false);
    const [attempt, setAttempt] = useState(0);
    useEffect(() => {
      if (part) return;
      let live = true;
      load().then(
        (c) => {
          // Drawn and its effects run in this task, as when a click opens a part already loaded:
          // a part that sets itself up in an effect (a sheet resetting its view on opening) must
          // not do so after the user's next click.
          if (live) flushSync(() => setPart(() => c));
        },
        (err: unknown) => {
          failureSink(name, err);
          if (live) setFailure(true);
        },
      );
      return () => {
        live = false;
      };
    }, [part, attempt]);
    if (part) return createElement(part, props);
    if (failure)
      return failed(() => {
        setFailure(false);
        setAttempt((n) => n + 1);
      });
    return fallback;
  }
  return { Render, load };
}

/** Stands in for a part while its code loads: a small status in a corner, over the page. */
export function PartLoading() {
  const { t } = useLocale();
  return (
    <div className="ui-part-loading" data-testid="part-loading">
      <Spinner label={t("lazyPart.loading")} />
    </div>
  );
}

/** Says that a part could not be loaded; the user closes it (the next opening tries again). */
export function PartLoadFailedDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  return (
    <Dialog
      open
      role="alertdialog"
      title={t("lazyPart.failedTitle")}
      description={t("lazyPart.failedBody")}
      onClose={onClose}
      closeLabel={t("common.close")}
      testId="part-load-failed"
      actions={
        <Button variant="primary" onClick={onClose}>
          {t("common.close")}
        </Button>
      }
    />
  );
}

/** The same text in place of a whole page (an account page that could not be loaded), with a retry. */
export function PartLoadFailedNotice({ onRetry }: { onRetry: () => void }) {
  const { t } = useLocale();
  return (
    <div className="ui-part-failed" role="alert" data-testid="part-load-failed">
      <h2>{t("lazyPart.failedTitle")}</h2>
      <p>{t("lazyPart.failedBody")}</p>
      <Button onClick={onRetry}>{t("lazyPart.retry")}</Button>
    </div>
  );
}

/**
 * A sheet or dialog that loads on first opening: nothing (and no code) until `isOpen(props)` is
 * first true; then the part, kept mounted as before so that closing and opening again behave as
 * they always did. A part that fails to load shows the failure dialog, whose closing calls
 * `close(props)`; the next opening tries again.
 */
export function lazySheet<P extends object>(
  name: string,
  importPart: () => Promise<ComponentType<P>>,
  isOpen: (props: P) => boolean,
  close: (props: P) => void,
): ComponentType<P> & { load(): Promise<ComponentType<P>> } {
  const part = lazyPart(name, importPart);
  function LazySheet(props: P) {
    const open = isOpen(props);
    const [wanted, setWanted] = useState(open);
    if (open && !wanted) setWanted(true);
    if (!wanted) return null;
    return (
      <part.Render
        props={props}
        fallback={open ? <PartLoading /> : null}
        failed={() =>
          open ? (
            <PartLoadFailedDialog
              onClose={() => {
                setWanted(false);
                close(props);
              }}
            />
          ) : null
        }
      />
    );
  }
  return Object.assign(LazySheet, { load: part.load });
}
