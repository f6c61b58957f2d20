// Marks the page for the mobile native container. The desktop program has none.
(function () {
  try {
    var cap = window.Capacitor;
    if (!cap || typeof cap.isNativePlatform !== "function" || !cap.isNativePlatform()) return;
    var root = document.documentElement;
    root.setAttribute("data-native-shell", "capacitor");
    root.setAttribute("data-native-platform", String(cap.getPlatform ? cap.getPlatform() : ""));
  } catch (e) {
    /* never let the boot script break the page */
  }
})();
