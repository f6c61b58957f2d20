import "../ui/tokens.css";
import "../ui/components.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { prepareStartLocale } from "../i18n/translate";
import { GalleryApp } from "./GalleryPage";

const el = document.getElementById("root");
if (el) {
  const render = () =>
    createRoot(el).render(
      <StrictMode>
        <GalleryApp />
      </StrictMode>,
    );
  // The language the address names is drawn from the first frame (its text table loads first).
  void prepareStartLocale().then(render, render);
}
