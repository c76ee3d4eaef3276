{{%AUTOESCAPE context="HTML"}}<div class="op-progress" id="op-progress" role="status" aria-live="polite" hidden>
  <span id="op-progress-label">Working</span>
  <div class="op-progress-bar"></div>
</div>
<script>
(function () {
  var box = document.getElementById("op-progress");
  var label = document.getElementById("op-progress-label");
  function show(text) { label.textContent = text || "Working"; box.hidden = false; }
  function hide() { box.hidden = true; }
  document.body.addEventListener("htmx:beforeRequest", function (ev) {
    var el = ev.detail && ev.detail.elt;
    if (!el || !el.hasAttribute || !el.hasAttribute("data-progress")) return;
    show(el.getAttribute("data-progress"));
    // Bound to the element itself, so a swapped-out element still clears the bar.
    var done = function () {
      hide();
      ["htmx:afterRequest", "htmx:sendError", "htmx:sendAbort", "htmx:timeout", "htmx:responseError"].forEach(function (n) {
        el.removeEventListener(n, done);
      });
    };
    ["htmx:afterRequest", "htmx:sendError", "htmx:sendAbort", "htmx:timeout", "htmx:responseError"].forEach(function (n) {
      el.addEventListener(n, done);
    });
  });
  document.addEventListener("submit", function (ev) {
    var form = ev.target;
    if (ev.defaultPrevented || !form.hasAttribute || !form.hasAttribute("data-progress")) return;
    if (form.hasAttribute("hx-post") || form.hasAttribute("hx-get")) return;
    show(form.getAttribute("data-progress"));
  });
  window.addEventListener("pageshow", hide);
})();
</script>
