import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { CatalogEntry } from "../../../search/citations";
import { SourceItems } from "./SourceItems";

const EDGE = 8;

interface Place {
  left: number;
  top: number;
  width: number;
}

function remPx(): number {
  const size = Number.parseFloat(getComputedStyle(document.documentElement).fontSize);
  return Number.isFinite(size) && size > 0 ? size : 16;
}

/** Where the source list sits: above the button, inside the window with an 8 px margin. */
export function placePopover(button: DOMRect, popoverHeight: number, viewport: { width: number; height: number }, rem: number): Place {
  const width = Math.min(20 * rem, viewport.width - 2 * rem);
  let left = button.left + button.width / 2 - width / 2;
  left = Math.max(EDGE, Math.min(left, viewport.width - EDGE - width));
  let top = button.top - popoverHeight - 4;
  top = Math.max(EDGE, Math.min(top, viewport.height - EDGE - popoverHeight));
  return { left, top, width };
}

/** A raised citation marker that toggles a floating list of the sources it refers to. */
export function CitationButton({
  label,
  sources,
  openLink,
}: {
  label: ReactNode;
  sources: readonly CatalogEntry[];
  openLink: (url: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<Place | null>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  const popover = useRef<HTMLDivElement | null>(null);

  const reposition = useCallback(() => {
    if (!button.current) return;
    const height = popover.current?.offsetHeight ?? 0;
    setPlace(placePopover(button.current.getBoundingClientRect(), height, { width: window.innerWidth, height: window.innerHeight }, remPx()));
  }, []);

  useLayoutEffect(() => {
    if (open) reposition();
  }, [open, reposition]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (button.current?.contains(target) || popover.current?.contains(target))) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    window.addEventListener("scroll", reposition, true);
    window.addEventListener("resize", reposition);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("scroll", reposition, true);
      window.removeEventListener("resize", reposition);
    };
  }, [open, reposition]);

  return (
    <>
      <sup className="md-cite">
        <button ref={button} type="button" className="md-cite-button" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
          {label}
        </button>
      </sup>
      {open &&
        createPortal(
          <div
            ref={popover}
            className="md-cite-popover"
            role="dialog"
            style={place ? { left: place.left, top: place.top, width: place.width } : { visibility: "hidden" }}
          >
            <ol>
              <SourceItems sources={sources} openLink={openLink} />
            </ol>
          </div>,
          document.body,
        )}
    </>
  );
}
