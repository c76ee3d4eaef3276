{{%AUTOESCAPE context="HTML"}}<p class="field-help">This Comb's tallyd keeps its state in <code>{{DATA_DIR}}</code> and binds Raft at <code>{{RAFT_BIND}}</code>. The Raft bind address given here replaces the current one, and the target Colony's Admin still approves the request that results.</p>
  {{#CONVERT_ERROR}}<div class="error-line" role="alert">{{CONVERT_ERROR_TEXT}}</div>{{/CONVERT_ERROR}}
  {{#CONVERT_RESULT}}<div class="success-banner" role="status">Conversion succeeded. The previous state was moved to <code>{{BACKUP_DIR}}</code>.</div>
  <p>Join request <code>{{REQUEST_ID}}</code>. First code: <code class="confirm-code">{{REQUEST_CODE}}</code></p>
  <p>Relay this code to the target Colony's Admin, who compares it in that request's Stage 1 form.</p>{{/CONVERT_RESULT}}
  {{#CONVERT_FORM}}<form class="settings-form" method="post" action="/machine/convert-to-joiner" hx-boost="true" hx-confirm="Convert this Comb to a joiner? tallyd is stopped, the existing raft state is moved aside to a timestamped backup, and this Comb is reconfigured to join the named Colony. There is no automatic revert.">
    <div class="form-grid">
      <div class="form-row"><label for="cj-target">Any current member's keeperd host</label>
        <div class="host-port"><input id="cj-target" type="text" name="target_keeperd_host" required autocomplete="off"><span class="fixed-port">:17700</span></div></div>
      <div class="form-row"><label for="cj-raft">This Comb's own reachable Raft bind host</label>
        <div class="host-port"><input id="cj-raft" type="text" name="raft_bind_host" required autocomplete="off"><span class="fixed-port">:17600</span></div>
        <div class="field-help">Not a wildcard or loopback address: the Colony's members dial it.</div></div>
      <div class="form-row"><label for="cj-confirm">Confirmation</label>
        <input id="cj-confirm" type="text" name="confirm_phrase" required autocomplete="off" placeholder="izo-mhwroqh-lt-mvhkrh">
        <div class="field-help">Type <code>izo-mhwroqh-lt-mvhkrh</code> exactly to confirm.</div></div>
    </div>
    <div class="form-actions"><button class="btn btn-danger" type="submit">Convert to joiner</button></div>
  </form>{{/CONVERT_FORM}}
