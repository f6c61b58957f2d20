import "../ui/tokens.css";
import "../ui/components.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { GalleryApp } from "./GalleryPage";

const el = document.getElementById("root");
if (el) {
  createRoot(el).render(
    <StrictMode>
      <GalleryApp />
    </StrictMode>,
  );
}
