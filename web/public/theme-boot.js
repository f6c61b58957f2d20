// Marks the page light or dark before the first paint: the stored fixed choice; else, once the
// desktop has been seen switching its appearance, the local time of day (light 07:00-18:59);
// else the desktop's current light/dark preference. The colour-scheme style and the meta
// colour are left to the interface.
(function () {
  try {
    var root = document.documentElement;
    var apply = function (theme) {
      if (theme === "dark") root.classList.add("dark");
      else root.classList.remove("dark");
      root.setAttribute("data-theme", theme);
    };
    var read = function (key) {
      try {
        return window.localStorage.getItem(key);
      } catch (e) {
        return null;
      }
    };
    var fixed = read("velmora.theme");
    if (fixed === "light" || fixed === "dark") {
      apply(fixed);
      return;
    }
    var hour = new Date().getHours();
    var timeOfDay = hour >= 7 && hour < 19 ? "light" : "dark";
    if (read("velmora.os-appearance") === "auto") {
      apply(timeOfDay);
      return;
    }
    if (typeof window.matchMedia !== "function") return;
    apply(window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark");
  } catch (e) {
    /* keep the default look until the interface applies its own */
  }
})();
