// A stand-in for the page's IntersectionObserver in tests: it records what each observer was asked
// to watch, and a test says when an element comes into view.
import { afterAll, vi } from "vitest";
import { act } from "@testing-library/react";

interface Watched {
  el: Element;
  cb: IntersectionObserverCallback;
}

/** Installs the stand-in for the test file; `comeIntoView` tells the watchers of the elements given. */
export function installFakeIntersectionObserver(): { comeIntoView(els: Set<Element>): void; scrollThrough(root: HTMLElement): void } {
  let observed: Watched[] = [];
  class FakeObserver {
    constructor(private readonly cb: IntersectionObserverCallback) {}
    observe(el: Element) {
      observed.push({ el, cb: this.cb });
    }
    // A disconnected observer is told nothing more, as in the page.
    disconnect() {
      observed = observed.filter((o) => o.cb !== this.cb);
    }
  }
  vi.stubGlobal("IntersectionObserver", FakeObserver);
  afterAll(() => vi.unstubAllGlobals());
  const comeIntoView = (els: Set<Element>) => {
    for (const o of observed.filter((x) => els.has(x.el))) o.cb([{ isIntersecting: true, target: o.el } as unknown as IntersectionObserverEntry], {} as IntersectionObserver);
  };
  return {
    comeIntoView,
    /** Draws every space of a long text as it is reported in view (scrolled through). */
    scrollThrough(root) {
      for (let spaces = new Set(root.querySelectorAll(".md-lazy")); spaces.size > 0; ) {
        act(() => comeIntoView(spaces));
        const left = new Set(root.querySelectorAll(".md-lazy"));
        // Spaces that stay when reported in view are left for the test to find.
        if ([...left].every((el) => spaces.has(el))) break;
        spaces = left;
      }
    },
  };
}
