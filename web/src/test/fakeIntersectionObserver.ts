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
  const observed: Watched[] = [];
  class FakeObserver {
    constructor(private readonly cb: IntersectionObserverCallback) {}
    observe(el: Element) {
      observed.push({ el, cb: this.cb });
    }
    disconnect() {}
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
      while (root.querySelector(".md-lazy")) {
        const spaces = new Set(root.querySelectorAll(".md-lazy"));
        act(() => comeIntoView(spaces));
      }
    },
  };
}
