{{%AUTOESCAPE context="HTML"}}<section class="machine-section" id="machine-exposure" aria-labelledby="machine-exposure-title">
<h2 id="machine-exposure-title">Service exposure</h2>
<div class="panel"><h3>Cloudflare Tunnel exposure <span class="hint" tabindex="0" role="note" aria-label="Publishes Cells of this Comb through a Cloudflare Tunnel." title="Publishes Cells of this Comb through a Cloudflare Tunnel.">?</span></h3>
  {{#CLOUDFLARE_CONFIGURED}}<p><span class="badge true">configured</span> This Comb's keeperd has Cloudflare Tunnel exposure enabled.</p>{{/CLOUDFLARE_CONFIGURED}}
  {{#CLOUDFLARE_NOT_CONFIGURED}}<p><span class="badge unknown">not configured</span> This Comb's keeperd has no Cloudflare Tunnel exposure configured - Cells on this Comb cannot be exposed until it is.</p>
  <ol class="setup-steps">
    <li>Have the domain's DNS managed by Cloudflare.</li>
    <li>Install cloudflared on this Comb and run <code>cloudflared tunnel login</code> and <code>cloudflared tunnel create</code> once; this yields a tunnel id and a credentials file.</li>
    <li>Create a Cloudflare API token limited to editing DNS of the zone, and store it in a file only this host can read.</li>
    <li>Fill in the token file path, zone id, tunnel id and credentials path in the panel below (or the <code>cloudflare_*</code> keys of keeperd.json) and restart <code>varnel_keeperd</code>.</li>
  </ol>{{/CLOUDFLARE_NOT_CONFIGURED}}
  <div id="cloudflare-config-panel">{{>CLOUDFLARE_CONFIG_PANEL}}</div></div>
</section>
