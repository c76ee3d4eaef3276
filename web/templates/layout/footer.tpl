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
  function items() { return Array.prototype.slice.call(results.querySelectorAll("a")); }
  function open() {
    scrim.hidden = false;
    input.value = "";
    input.focus();
    if (window.htmx) htmx.ajax("GET", "/palette", { target: "#palette-results", swap: "innerHTML" });
  }
  function close() { scrim.hidden = true; }
  document.getElementById("palette-open").addEventListener("click", open);
  document.getElementById("palette-open").addEventListener("keydown", function (ev) {
    if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); open(); }
  });
  scrim.addEventListener("click", function (ev) { if (ev.target === scrim) close(); });
  document.addEventListener("keydown", function (ev) {
    var t = ev.target;
    var typing = t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable);
    if (ev.key === "/" && !typing && scrim.hidden) { ev.preventDefault(); open(); return; }
    if (scrim.hidden) return;
    if (ev.key === "Escape") { close(); return; }
    var list = items();
    if (!list.length) return;
    var at = list.indexOf(document.activeElement);
    if (ev.key === "ArrowDown") { ev.preventDefault(); list[Math.min(at + 1, list.length - 1)].focus(); }
    if (ev.key === "ArrowUp") { ev.preventDefault(); if (at <= 0) input.focus(); else list[at - 1].focus(); }
    if (ev.key === "Enter" && t === input) { ev.preventDefault(); list[0].click(); }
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
