{{%AUTOESCAPE context="HTML"}}<footer class="footer">Varnel &middot; FreeBSD-native Colony management</footer>
<div class="palette-scrim" id="palette-scrim" hidden>
  <div class="palette" role="dialog" aria-modal="true" aria-label="Command palette">
    <input id="palette-input" name="q" type="text" autocomplete="off" placeholder="Type a command, cell, or comb"
      hx-get="/palette" hx-trigger="input changed delay:150ms" hx-target="#palette-results" hx-swap="innerHTML">
    <div class="palette-results" id="palette-results"></div>
    <div class="palette-footer"><span><kbd>&uarr;</kbd> <kbd>&darr;</kbd> move</span><span><kbd>Enter</kbd> run</span><span><kbd>Esc</kbd> close</span></div>
  </div>
</div>
<script>
(function () {
  var scrim = document.getElementById("palette-scrim");
  var input = document.getElementById("palette-input");
  var results = document.getElementById("palette-results");
  var opener = document.getElementById("palette-open");
  if (!scrim || !input || !results) return;
  var returnFocus = null;
  var selected = -1;
  function links() { return Array.prototype.slice.call(results.querySelectorAll("a")); }
  function select(i) {
    var list = links();
    list.forEach(function (a) { a.classList.remove("sel"); });
    if (!list.length) { selected = -1; return; }
    selected = ((i % list.length) + list.length) % list.length;
    list[selected].classList.add("sel");
    list[selected].scrollIntoView({ block: "nearest" });
  }
  function open() {
    if (!scrim.hidden) return;
    returnFocus = document.activeElement;
    scrim.hidden = false;
    input.value = "";
    selected = -1;
    input.focus();
    if (window.htmx) htmx.ajax("GET", "/palette", { target: "#palette-results", swap: "innerHTML" });
  }
  function close() {
    if (scrim.hidden) return;
    scrim.hidden = true;
    if (returnFocus && returnFocus.focus) returnFocus.focus();
    returnFocus = null;
  }
  results.addEventListener("htmx:afterSwap", function () { selected = -1; });
  if (opener) {
    opener.addEventListener("click", open);
    opener.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); open(); }
    });
  }
  scrim.addEventListener("click", function (ev) { if (ev.target === scrim) close(); });
  document.addEventListener("keydown", function (ev) {
    var t = ev.target;
    var typing = t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable);
    if (scrim.hidden) {
      if (ev.key === "/" && !typing && !ev.ctrlKey && !ev.metaKey && !ev.altKey) { ev.preventDefault(); open(); }
      return;
    }
    if (ev.key === "Escape") { ev.preventDefault(); close(); return; }
    if (ev.key === "ArrowDown") { ev.preventDefault(); select(selected + 1); return; }
    if (ev.key === "ArrowUp") { ev.preventDefault(); select(selected < 0 ? -1 : selected - 1); return; }
    if (ev.key === "Enter") {
      var list = links();
      var target = selected >= 0 ? list[selected] : (t && t.tagName === "A" && results.contains(t) ? t : list[0]);
      if (target) { ev.preventDefault(); window.location.href = target.href; }
      return;
    }
    if (ev.key === "Tab") {
      // The dialog keeps the focus: Tab and Shift+Tab go round its input and links.
      var stops = [input].concat(links());
      var at = stops.indexOf(document.activeElement);
      var next = ev.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at + 1) % stops.length;
      ev.preventDefault();
      stops[next].focus();
    }
  });
})();
(function () {
  function feedback(btn, ok) {
    btn.classList.add(ok ? "copy-ok" : "copy-error");
    var old = btn.firstChild.nodeValue;
    btn.firstChild.nodeValue = ok ? "Copied" : "Copy failed";
    setTimeout(function () {
      btn.classList.remove("copy-ok", "copy-error");
      btn.firstChild.nodeValue = old;
    }, 1500);
  }
  function fallback(text) {
    var area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
    document.body.removeChild(area);
    return ok;
  }
  // One listener on the body, so buttons in rows that htmx replaces keep working.
  document.body.addEventListener("click", function (ev) {
    var btn = ev.target.closest && ev.target.closest(".copy-btn");
    if (!btn) return;
    var text = btn.getAttribute("data-copy") || "";
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(function () { feedback(btn, true); },
        function () { feedback(btn, fallback(text)); });
    } else {
      feedback(btn, fallback(text));
    }
  });
})();
</script>
