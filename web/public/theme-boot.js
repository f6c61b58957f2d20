// Sets the light or dark look before the first paint, from the stored theme choice.
(function () {
  try {
    var root = document.documentElement;
    var pref = null;
    try { pref = window.localStorage.getItem("velmora.theme"); } catch (e) { pref = null; }
    var dark;
    if (pref === "dark") dark = true;
    else if (pref === "light") dark = false;
    else dark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
    root.classList.toggle("dark", dark);
    root.style.colorScheme = dark ? "dark" : "light";
  } catch (e) {
    /* never let the boot script break the page */
  }
})();
