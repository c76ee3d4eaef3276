{{%AUTOESCAPE context="HTML"}}<script>
(function () {
  // Re-ages every "Last updated" cell from the observation time it carries, so a page left open
  // keeps telling how old its evidence is; the verdict itself is not re-judged here.
  if (window.varnelReplicaAges) return;
  window.varnelReplicaAges = true;
  function ageText(s) {
    if (s < 0) return "unknown (this Comb's clock is ahead of this frontend's)";
    s = Math.floor(s);
    if (s < 60) return s + "s ago";
    if (s < 3600) return Math.floor(s / 60) + "m ago";
    if (s < 86400) return Math.floor(s / 3600) + "h " + Math.floor((s % 3600) / 60) + "m ago";
    return Math.floor(s / 86400) + "d " + Math.floor((s % 86400) / 3600) + "h ago";
  }
  function reage() {
    var now = Date.now() / 1000;
    document.querySelectorAll("[data-observed-at-unix]").forEach(function (cell) {
      var at = Number(cell.getAttribute("data-observed-at-unix"));
      if (at > 0) cell.textContent = ageText(now - at);
    });
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", reage);
  } else {
    reage();
  }
  setInterval(reage, 10000);
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "visible") reage();
  });
})();
</script>
