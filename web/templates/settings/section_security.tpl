{{%AUTOESCAPE context="HTML"}}<section class="machine-section" id="machine-security" aria-labelledby="machine-security-title">
<h2 id="machine-security-title">TLS and security</h2>
<div class="panel"><h3>TLS <span class="hint" tabindex="0" role="note" aria-label="keeperd's own API certificate and key, and the PAM service of password login." title="keeperd's own API certificate and key, and the PAM service of password login.">?</span></h3>
  <div id="tls-panel">{{>TLS_PANEL}}</div></div>
<div class="panel"><h3>Cloudflare Origin CA certificates <span class="hint" tabindex="0" role="note" aria-label="Certificates for keeperd from Cloudflare's Origin CA." title="Certificates for keeperd from Cloudflare's Origin CA.">?</span></h3>
  {{>ORIGIN_CA_ADVICE}}
  <div id="origin-ca-panel">{{>ORIGIN_CA_PANEL}}</div></div>
<div class="panel"><h3>Let's Encrypt certificates <span class="hint" tabindex="0" role="note" aria-label="Publicly trusted certificates for keeperd from an ACME authority." title="Publicly trusted certificates for keeperd from an ACME authority.">?</span></h3>
  {{>ACME_ADVICE}}
  <div id="acme-panel">{{>ACME_PANEL}}</div></div>
<div class="panel"><h3>Internal security <span class="hint" tabindex="0" role="note" aria-label="The token keeperd presents to its local tallyd." title="The token keeperd presents to its local tallyd.">?</span></h3>
  <div id="internal-security-panel">{{>INTERNAL_SECURITY_PANEL}}</div></div>
<div class="panel"><h3>Frontend configuration <span class="hint" tabindex="0" role="note" aria-label="frontend.json. Saving restarts varnel_frontend automatically." title="frontend.json. Saving restarts varnel_frontend automatically.">?</span></h3>
  <div id="frontend-config-panel">{{>FRONTEND_CONFIG_PANEL}}</div></div>
<div class="panel"><h3>Ferryd configuration <span class="hint" tabindex="0" role="note" aria-label="ferryd.json. Saving restarts varnel_ferryd automatically." title="ferryd.json. Saving restarts varnel_ferryd automatically.">?</span></h3>
  <div id="ferryd-config-panel">{{>FERRYD_CONFIG_PANEL}}</div></div>
<div class="panel"><h3>Tallyd configuration <span class="hint" tabindex="0" role="note" aria-label="Read-only here: tallyd.json is edited by hand." title="Read-only here: tallyd.json is edited by hand.">?</span></h3>
  <div id="tallyd-config-panel">{{>TALLYD_CONFIG_PANEL}}</div></div>
</section>
