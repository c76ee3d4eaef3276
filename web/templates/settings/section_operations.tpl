{{%AUTOESCAPE context="HTML"}}<section class="machine-section" id="machine-operations" aria-labelledby="machine-operations-title">
<h2 id="machine-operations-title">Operations{{#FULL}} <a class="section-link" href="/machine/why-is-this-set">Why is this set?</a>{{/FULL}}</h2>
<div class="panel"><h3>Varnel services <span class="hint" tabindex="0" role="note" aria-label="Status is local to this Comb. Restarting varnel_keeperd applies saved settings read from keeperd.json." title="Status is local to this Comb. Restarting varnel_keeperd applies saved settings read from keeperd.json.">?</span></h3>
  <div id="node-services-panel">{{>NODE_SERVICES_PANEL}}</div></div>
<div class="panel"><h3>Local service endpoints <span class="hint" tabindex="0" role="note" aria-label="keeperd's own bind address takes effect only after keeperd restarts; there is no restart button for it here. Use service varnel_keeperd restart or varnelctl force-restart on the Comb." title="keeperd's own bind address takes effect only after keeperd restarts; there is no restart button for it here. Use service varnel_keeperd restart or varnelctl force-restart on the Comb.">?</span></h3>
  <div id="keeperd-bind-panel">{{>KEEPERD_BIND_PANEL}}</div></div>
<div class="panel"><h3>Automated Assumption Checks tuning <span class="hint" tabindex="0" role="note" aria-label="How often keeperd checks its environmental assumptions and how long it keeps their history. Takes effect when keeperd restarts." title="How often keeperd checks its environmental assumptions and how long it keeps their history. Takes effect when keeperd restarts.">?</span></h3>
  <div id="assumption-tuning-panel">{{>ASSUMPTION_TUNING_PANEL}}</div></div>
<div class="panel"><h3>Pulsekite monitoring <span class="hint" tabindex="0" role="note" aria-label="An outbound heartbeat from this Comb to Pulsekite, with an optional status badge." title="An outbound heartbeat from this Comb to Pulsekite, with an optional status badge.">?</span></h3>
  <div id="pulsekite-panel">{{>PULSEKITE_PANEL}}</div></div>
</section>
