/* Light or dark theme, applied in the head so the first paint already has it.
   The choice lives only in local storage; the core never hears of it. */
(function () {
  var KEY = "corv-theme";
  var root = document.documentElement;

  function setDark(dark) {
    if (dark) root.setAttribute("data-theme", "dark");
    else root.removeAttribute("data-theme");
  }

  var dark = false;
  try {
    var stored = window.localStorage.getItem(KEY);
    if (stored !== null) dark = stored === "dark";
    else dark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  } catch (e) {
    // Storage that cannot be read leaves the light theme, whatever the system says.
    dark = false;
  }
  setDark(dark);

  document.addEventListener("click", function (ev) {
    var target = ev.target;
    if (!target || !target.closest || !target.closest("#themeBtn")) return;
    var nowDark = root.getAttribute("data-theme") !== "dark";
    setDark(nowDark);
    try {
      window.localStorage.setItem(KEY, nowDark ? "dark" : "light");
    } catch (e) {
      // A failed write only means the choice is not remembered.
    }
  });
})();
