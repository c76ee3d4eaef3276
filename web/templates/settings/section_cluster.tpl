{{%AUTOESCAPE context="HTML"}}<section class="machine-section" id="machine-cluster" aria-labelledby="machine-cluster-title">
<h2 id="machine-cluster-title">Colony membership and peers</h2>
<div class="panel"><h3>Peer-to-peer forwarding <span class="hint" tabindex="0" role="note" aria-label="How this Comb's keeperd reaches and trusts other Combs' keeperds: port, TLS, host names, the join allowlist and the peer key." title="How this Comb's keeperd reaches and trusts other Combs' keeperds: port, TLS, host names, the join allowlist and the peer key.">?</span></h3>
  <div id="peer-forwarding-panel">{{>PEER_FORWARDING_PANEL}}</div></div>
{{#ADMIN}}<div class="panel join-colony-panel"{{#FULL}} id="join-colony"{{/FULL}}><h3>Join a Colony</h3>
  {{>JOIN_COLONY_PANEL}}
</div>
<div class="panel convert-joiner-panel" id="convert-joiner"><h3>Convert this Comb to a joiner</h3>
  {{>CONVERT_JOINER_PANEL}}
</div>{{/ADMIN}}
</section>
