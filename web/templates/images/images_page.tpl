{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#CAN_UPLOAD}}<section class="panel iso-upload">
  <h3>Upload an image</h3>
  <p class="muted">Uploads land on this Comb (<code>{{LOCAL_NODE_ID}}</code>) only. When a VM or jail placed on another Comb needs the image, the reconciler there fetches a copy to that Comb itself.</p>
  <form id="iso-upload-form" hx-post="/isos" hx-encoding="multipart/form-data" hx-target="#iso-panel" hx-swap="innerHTML">
    <div class="form-grid">
      <div class="form-row">
        <label for="iso-expected-sha256">Expected SHA-256</label>
        <input id="iso-expected-sha256" name="expected_sha256" type="text" pattern="[0-9a-fA-F]{64}" autocomplete="off" spellcheck="false" placeholder="64 hexadecimal characters" title="Exactly 64 hexadecimal characters">
      </div>
      <div class="form-row">
        <label for="iso-comment">Comment (optional)</label>
        <input id="iso-comment" name="comment" type="text" maxlength="4096" autocomplete="off">
      </div>
      <div class="form-row">
        <label for="iso-default-size">Default disk size in MB (optional)</label>
        <input id="iso-default-size" name="default_size_mb" type="number" min="1" step="1">
      </div>
      <div class="form-row">
        <label for="iso-manifest">MANIFEST (optional)</label>
        <textarea id="iso-manifest" name="manifest" rows="3" spellcheck="false" placeholder="base.txz&#9;sha256&#9;..."></textarea>
        <div class="faint iso-hint">Used only when the expected SHA-256 is blank: the digest is the MANIFEST's entry for the file's name.</div>
      </div>
      <div class="form-row">
        <label for="iso-file">Image file</label>
        <input id="iso-file" name="file" type="file" required>
      </div>
    </div>
    <button class="btn btn-primary" type="submit">Upload</button>
  </form>
  <div class="iso-upload-progress" id="iso-upload-progress" role="status" aria-live="polite" hidden>
    <progress id="iso-upload-bar" max="100" value="0"></progress>
    <span id="iso-upload-percent">0 %</span>
  </div>
</section>{{/CAN_UPLOAD}}
<div id="iso-panel">{{>ISO_PANEL}}</div>
</main>
{{>FOOTER}}
<script>
(function () {
  var form = document.getElementById("iso-upload-form");
  if (!form) return;
  var line = document.getElementById("iso-upload-progress");
  var bar = document.getElementById("iso-upload-bar");
  var percent = document.getElementById("iso-upload-percent");
  function set(p) { bar.value = p; percent.textContent = p + " %"; }
  form.addEventListener("htmx:beforeRequest", function (ev) {
    if (ev.detail.elt !== form) return;
    set(0);
    line.hidden = false;
  });
  form.addEventListener("htmx:xhr:progress", function (ev) {
    if (ev.detail && ev.detail.lengthComputable && ev.detail.total > 0) set(Math.round(ev.detail.loaded * 100 / ev.detail.total));
  });
  form.addEventListener("htmx:afterRequest", function (ev) {
    if (ev.detail.elt !== form) return;
    line.hidden = true;
    var ok = document.getElementById("iso-success");
    if (ok && ok.textContent.trim() !== "") form.reset();
  });
})();
</script>
</body>
</html>
