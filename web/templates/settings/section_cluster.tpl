{{%AUTOESCAPE context="HTML"}}<section class="machine-section" id="machine-cluster" aria-labelledby="machine-cluster-title">
<h2 id="machine-cluster-title">Colony membership and peers</h2>
<div class="panel"><h3>Peer-to-peer forwarding <span class="hint" tabindex="0" role="note" aria-label="How this Comb's keeperd reaches and trusts other Combs' keeperds: port, TLS, host names, the join allowlist and the peer key." title="How this Comb's keeperd reaches and trusts other Combs' keeperds: port, TLS, host names, the join allowlist and the peer key.">?</span></h3>
  <div id="peer-forwarding-panel">{{>PEER_FORWARDING_PANEL}}</div></div>
{{#ADMIN}}<div class="panel"{{#FULL}} id="join-colony"{{/FULL}}><h3>Join a Colony</h3>
  {{#FULL}}<div class="join-window">
    {{#JOIN_WINDOW_NOTICE}}<div class="success-banner" role="status">{{JOIN_WINDOW_NOTICE_TEXT}}</div>{{/JOIN_WINDOW_NOTICE}}
    {{#JOIN_WINDOW_ERROR}}<div class="error-line" role="alert">{{JOIN_WINDOW_ERROR_TEXT}}</div>{{/JOIN_WINDOW_ERROR}}
  </div>{{/FULL}}
  <p>Joining is driven from the joining Comb with <code>varnelctl join-introduce</code>; there is no form for it here.{{#FULL}} <a href="/machine/join">Open the guided join flow</a>{{/FULL}}</p>
  {{#JOIN_COLONY_ERROR}}<div class="error-line" role="alert">{{JOIN_COLONY_ERROR_TEXT}}</div>{{/JOIN_COLONY_ERROR}}
  {{#FULL}}<p>To let another Colony's Comb admit this one, share its advert: <a href="/machine/colony-advert">Show this Comb's Colony advert</a>.</p>{{/FULL}}
  <p class="field-help">On this Comb, as root: <code>/usr/local/sbin/varnelctl join-introduce --target HOST:17700</code> names a member of the Colony to join and sends this Comb's join request; an Admin of that Colony then verifies and approves it.</p>
</div>
<div class="panel"><h3>Convert this Comb to a joiner <span class="hint" tabindex="0" role="note" aria-label="Backs up tallyd's data directory ({{DATA_DIR}}) and restarts tallyd awaiting a join at its raft bind address ({{RAFT_BIND}})." title="Backs up tallyd's data directory ({{DATA_DIR}}) and restarts tallyd awaiting a join at its raft bind address ({{RAFT_BIND}}).">?</span></h3>
  {{#CONVERT_ERROR}}<div class="error-line" role="alert">{{CONVERT_ERROR_TEXT}}</div>{{/CONVERT_ERROR}}
  <form class="settings-form" method="post" action="/machine/convert-to-joiner">
    <div class="form-grid">
      <div class="form-row"><label for="cj-target">Colony member's keeperd host</label>
        <div class="host-port"><input id="cj-target" type="text" name="target_keeperd_host" required autocomplete="off"><span class="fixed-port">:17700</span></div></div>
      <div class="form-row"><label for="cj-raft">This Comb's Raft bind host</label>
        <div class="host-port"><input id="cj-raft" type="text" name="raft_bind_host" required autocomplete="off"><span class="fixed-port">:17600</span></div></div>
      <div class="form-row"><label for="cj-confirm">Confirmation</label>
        <input id="cj-confirm" type="text" name="confirm_phrase" required autocomplete="off" placeholder="izo-mhwroqh-lt-mvhkrh">
        <div class="field-help">Type <code>izo-mhwroqh-lt-mvhkrh</code> to confirm.</div></div>
    </div>
    <div class="form-actions"><button class="btn btn-danger" type="submit">Convert to joiner</button></div>
  </form>
</div>{{/ADMIN}}
</section>
