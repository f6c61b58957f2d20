// Prepares the first screen the build writes into this page before its first paint: marks the
// language it starts in (the stored choice, else the system's: Chinese when it starts with "zh"),
// so that the page's style shows that language's copy of the screen, and gives the sidebar's
// frame its stored width. The interface takes the screen over once its script has run; until
// then Enter in the screen's text box (which cannot send yet) adds no line break to the text.
(function () {
  try {
    var root = document.documentElement;
    document.addEventListener(
      "keydown",
      function (e) {
        var t = e.target;
        if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
        if (t && t.closest && t.closest("#first-screen")) e.preventDefault();
      },
      true,
    );
    var read = function (key) {
      try {
        return window.localStorage.getItem(key);
      } catch (e) {
        return null;
      }
    };
    var locale = read("velmora.locale");
    if (locale !== "en" && locale !== "zh-CN") {
      var lang = typeof navigator.language === "string" ? navigator.language.toLowerCase() : "";
      locale = lang.indexOf("zh") === 0 ? "zh-CN" : "en";
    }
    root.setAttribute("data-start-locale", locale);
    var layout = JSON.parse(read("velmora.panelLayout.v1") || "null");
    var width = layout && typeof layout.sidebarWidth === "number" && isFinite(layout.sidebarWidth) ? Math.round(layout.sidebarWidth) : 288;
    root.style.setProperty("--first-screen-sidebar-width", Math.min(480, Math.max(200, width)) + "px");
  } catch (e) {
    /* the screen keeps its English text and default width */
  }
})();
