// The transcript's drawn rows: which rows are on screen, their measured heights, the reader's
// place kept while rows above change height, and the row holding the keyboard focus kept drawn.
import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type MutableRefObject, type RefObject } from "react";
import { layoutRows, rowAt, rowsBetween, windowPieces, type RowLayout, type WindowPiece } from "./rowWindow";

interface Options {
  /** The open chat: when it changes, the rows on screen are drawn first, those beside them after. */
  openKey: string | null;
  rows: readonly { id: string; content: string }[];
  scroller: RefObject<HTMLDivElement | null>;
  /** The list follows the newest text: the last screen is drawn whatever the scroll position. */
  pinned: RefObject<boolean>;
  /** A smooth scroll to the bottom is running: the rows it passes are drawn too. */
  following: RefObject<boolean>;
  /** Where the list was scrolled to last; set when the window moves the list itself. */
  lastTop: MutableRefObject<number>;
}

export interface RowWindow {
  rows: MutableRefObject<HTMLDivElement | null>;
  pieces: WindowPiece[];
  layout: RowLayout;
  /** To call on every scroll of the list. */
  sync(): void;
  onFocus(e: FocusEvent<HTMLElement>): void;
  onBlur(e: FocusEvent<HTMLElement>): void;
}

function fallbackHeight(): number {
  return typeof window !== "undefined" && window.innerHeight > 0 ? window.innerHeight : 800;
}

export function useRowWindow({ openKey, rows: messages, scroller, pinned, following, lastTop }: Options): RowWindow {
  const rows = useRef<HTMLDivElement | null>(null);
  const measured = useRef(new Map<string, number>());
  const [version, setVersion] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [focusedId, setFocusedId] = useState<string | null>(null);
  /** The row at the top of the screen and how far into it the reader is. */
  const anchor = useRef<{ id: string; within: number; at: number } | null>(null);
  /** The layout and rows the page showed at the last commit. */
  const shown = useRef<{ layout: RowLayout; ids: readonly string[] } | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<Element>());

  const ids = useMemo(() => messages.map((m) => m.id), [messages]);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- `version` counts new measurements
  const layout = useMemo(() => layoutRows(messages, measured.current), [messages, version]);
  /**
   * How much of a screen beside the view is drawn, in quarters, for which chat: a chat just opened
   * paints its screen first, then a quarter more in each later task.
   */
  const [margin4, setMargin4] = useState<{ key: string | null | undefined; quarters: number }>({ key: undefined, quarters: 0 });
  const quarters = margin4.key === openKey ? margin4.quarters : 0;
  const openKeyRef = useRef(openKey);
  openKeyRef.current = openKey;
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const idsRef = useRef(ids);
  idsRef.current = ids;

  const viewHeight = view.height > 0 ? view.height : fallbackHeight();
  const margin = (viewHeight * quarters) / 4;
  const drawn = new Set<number>();
  const add = ({ start, end }: { start: number; end: number }) => {
    for (let i = start; i < end; i++) drawn.add(i);
  };
  if (ids.length > 0) {
    if (pinned.current) add(rowsBetween(layout, layout.total - viewHeight - margin, layout.total + 1));
    if (!pinned.current || following.current) add(rowsBetween(layout, view.top - margin, view.top + viewHeight + margin));
    if (focusedId !== null) {
      const i = ids.indexOf(focusedId);
      if (i >= 0) drawn.add(i);
    }
  }
  const drawnRows = [...drawn].sort((a, b) => a - b);
  const pieces = windowPieces(layout, drawnRows);
  const drawnKey = drawnRows.join(",");

  const record = useCallback((el: Element): boolean => {
    const id = (el as HTMLElement).dataset.messageId;
    // Fractional, as the layout has it: whole pixels would add up to a drift of the rows below.
    const h = el.getBoundingClientRect().height;
    if (!id || !(h > 0)) return false;
    const old = measured.current.get(id);
    if (old !== undefined && Math.abs(old - h) < 0.5) return false;
    measured.current.set(id, h);
    return true;
  }, []);

  /** The row at the list's scroll position in `shownLayout`, and how far into it. */
  const anchorAt = useCallback((el: HTMLElement, shownLayout: RowLayout, shownIds: readonly string[]) => {
    const top = el.scrollTop - (rows.current?.offsetTop ?? 0);
    const i = rowAt(shownLayout, top);
    anchor.current = i < shownIds.length ? { id: shownIds[i]!, within: top - shownLayout.tops[i]!, at: el.scrollTop } : null;
    return top;
  }, []);

  const sync = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const top = anchorAt(el, layoutRef.current, idsRef.current);
    const height = el.clientHeight;
    setMargin4((prev) => (prev.key === openKeyRef.current && prev.quarters === 4 ? prev : { key: openKeyRef.current, quarters: 4 }));
    // The window is a screen wider than the view on each side: small moves draw nothing new.
    setView((prev) => (prev.height === height && Math.abs(prev.top - top) < (height || fallbackHeight()) / 4 ? prev : { top, height }));
  }, [scroller, anchorAt]);

  // Rows drawn for the first time are measured before paint; the observer follows their changes.
  useLayoutEffect(() => {
    const list = rows.current;
    if (!list) return;
    if (!observer.current && typeof ResizeObserver !== "undefined") {
      observer.current = new ResizeObserver((entries) => {
        let changed = false;
        for (const entry of entries) changed = record(entry.target) || changed;
        if (changed) setVersion((v) => v + 1);
      });
    }
    let changed = false;
    for (const child of Array.from(list.children)) {
      if (!(child as HTMLElement).dataset.messageId || observed.current.has(child)) continue;
      observed.current.add(child);
      observer.current?.observe(child);
      changed = record(child) || changed;
    }
    for (const el of observed.current) {
      if (el.isConnected) continue;
      observer.current?.unobserve(el);
      observed.current.delete(el);
    }
    if (changed) setVersion((v) => v + 1);
  }, [drawnKey, ids, record]);

  useLayoutEffect(
    () => () => {
      observer.current?.disconnect();
      observer.current = null;
      observed.current.clear();
    },
    [],
  );

  // The view changes height with the window and the composer's height: the window follows.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => sync());
    watch.observe(el);
    return () => watch.disconnect();
  }, [scroller, sync]);

  // The view height once known; a list scrolled up keeps the reader's row in place while rows
  // above it change height.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (view.height === 0 && el.clientHeight > 0) sync();
    const before = shown.current;
    shown.current = { layout, ids: idsRef.current };
    // Scrolled since the place was taken (its scroll event still to come): the place is taken
    // again where the page shows it now.
    if (anchor.current && before && Math.abs(el.scrollTop - anchor.current.at) >= 1) anchorAt(el, before.layout, before.ids);
    const mark = anchor.current;
    if (pinned.current || !mark) return;
    const i = idsRef.current.indexOf(mark.id);
    if (i < 0) return;
    const want = (rows.current?.offsetTop ?? 0) + layout.tops[i]! + mark.within;
    if (Math.abs(want - el.scrollTop) >= 1) {
      el.scrollTop = want;
      lastTop.current = el.scrollTop;
      sync();
    }
  }, [layout, scroller, pinned, lastTop, sync, anchorAt, view.height]);

  // Once the opened chat's screen has been painted, the rows beside it are drawn, a few at a time.
  // Its messages arrive after it is opened: until they do there is no screen to widen.
  const hasRows = ids.length > 0;
  useEffect(() => {
    if (quarters >= 4 || !hasRows) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      // A render that yields between rows: the rows it adds never hold the page at once.
      timer = setTimeout(() => startTransition(() => setMargin4({ key: openKey, quarters: quarters + 1 })), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [quarters, openKey, hasRows]);

  const onFocus = useCallback((e: FocusEvent<HTMLElement>) => {
    const row = (e.target as Element).closest?.("[data-message-id]");
    setFocusedId(row?.getAttribute("data-message-id") ?? null);
  }, []);
  const onBlur = useCallback((e: FocusEvent<HTMLElement>) => {
    const next = e.relatedTarget as Node | null;
    if (!next || !e.currentTarget.contains(next)) setFocusedId(null);
  }, []);

  return { rows, pieces, layout, sync, onFocus, onBlur };
}
