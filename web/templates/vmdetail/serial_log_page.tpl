{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<div class="serial-log-controls">
  <button class="btn btn-secondary" type="button" id="serial-log-poll-toggle" aria-pressed="false">Stop refreshing</button>
  <span class="muted" id="serial-log-poll-status" aria-live="polite">Refreshing every 3s.</span>
</div>
<section class="panel" id="serial-log-panel" hx-get="/vms/{{ID_PATH}}/serial/content" hx-trigger="every 3s [window.varnelSerialLogPolling]" hx-swap="innerHTML">
{{>SERIAL_LOG_CONTENT}}
</section>
<script>
(function () {
  window.varnelSerialLogPolling = true;
  var toggle = document.getElementById("serial-log-poll-toggle");
  var status = document.getElementById("serial-log-poll-status");
  var panel = document.getElementById("serial-log-panel");
  toggle.addEventListener("click", function () {
    window.varnelSerialLogPolling = !window.varnelSerialLogPolling;
    var on = window.varnelSerialLogPolling;
    toggle.textContent = on ? "Stop refreshing" : "Start refreshing";
    toggle.setAttribute("aria-pressed", on ? "false" : "true");
    status.textContent = on ? "Refreshing every 3s." : "Refreshing paused.";
  });
  // A reader keeps their place in a long log across every refresh.
  var offset = 0;
  panel.addEventListener("htmx:beforeSwap", function () {
    var log = panel.querySelector(".serial-log");
    offset = log ? log.scrollTop : 0;
  });
  panel.addEventListener("htmx:afterSwap", function () {
    var log = panel.querySelector(".serial-log");
    if (log) log.scrollTop = offset;
  });
})();
</script>
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
</body>
</html>
