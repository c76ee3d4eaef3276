{{%AUTOESCAPE context="HTML"}}<div class="error-line" id="assumption-tuning-error" role="alert"{{#NO_ERROR}} hidden{{/NO_ERROR}}>{{ERROR}}</div>
{{#ADMIN}}<form class="settings-form" method="post" action="/machine/assumption-tuning" hx-post="/machine/assumption-tuning" hx-target="#assumption-tuning-panel" hx-swap="innerHTML" data-progress="Saving">
  <div class="form-grid">
    <div class="form-row"><label for="at-check">Check interval</label>
      <input id="at-check" type="text" name="assumption_check_interval" value="{{ASSUMPTION_CHECK_INTERVAL}}" placeholder="60s" autocomplete="off"></div>
    <div class="form-row"><label for="at-heartbeat">Heartbeat interval</label>
      <input id="at-heartbeat" type="text" name="assumption_heartbeat_interval" value="{{ASSUMPTION_HEARTBEAT_INTERVAL}}" placeholder="1h" autocomplete="off"></div>
    <div class="form-row"><label for="at-stale">Stale after</label>
      <input id="at-stale" type="text" name="assumption_stale_after" value="{{ASSUMPTION_STALE_AFTER}}" placeholder="0 = 3x check interval" autocomplete="off"></div>
    <div class="form-row"><label for="at-deadline">Run deadline</label>
      <input id="at-deadline" type="text" name="assumption_run_deadline" value="{{ASSUMPTION_RUN_DEADLINE}}" placeholder="20s" autocomplete="off"></div>
    <div class="form-row"><label for="at-limit">History limit</label>
      <input id="at-limit" type="number" name="assumption_history_limit" min="0" max="2147483647" value="{{ASSUMPTION_HISTORY_LIMIT}}" placeholder="200"></div>
    <div class="form-row"><label for="at-age">History max age</label>
      <input id="at-age" type="text" name="assumption_history_max_age" value="{{ASSUMPTION_HISTORY_MAX_AGE}}" placeholder="720h" autocomplete="off"></div>
  </div>
  {{>CONFIG_CHANGE_FIELDS}}
  <div class="form-actions"><button class="btn btn-primary" type="submit">Save</button></div>
</form>{{/ADMIN}}
{{#READONLY}}<dl class="detail-grid">
  <dt>Check interval</dt><dd>{{#ASSUMPTION_CHECK_INTERVAL_SET}}<code>{{ASSUMPTION_CHECK_INTERVAL}}</code>{{/ASSUMPTION_CHECK_INTERVAL_SET}}{{#ASSUMPTION_CHECK_INTERVAL_UNSET}}(uses startup flag){{/ASSUMPTION_CHECK_INTERVAL_UNSET}}</dd>
  <dt>Heartbeat interval</dt><dd>{{#ASSUMPTION_HEARTBEAT_INTERVAL_SET}}<code>{{ASSUMPTION_HEARTBEAT_INTERVAL}}</code>{{/ASSUMPTION_HEARTBEAT_INTERVAL_SET}}{{#ASSUMPTION_HEARTBEAT_INTERVAL_UNSET}}(uses startup flag){{/ASSUMPTION_HEARTBEAT_INTERVAL_UNSET}}</dd>
  <dt>Stale after</dt><dd>{{#ASSUMPTION_STALE_AFTER_SET}}<code>{{ASSUMPTION_STALE_AFTER}}</code>{{/ASSUMPTION_STALE_AFTER_SET}}{{#ASSUMPTION_STALE_AFTER_UNSET}}(3x check interval){{/ASSUMPTION_STALE_AFTER_UNSET}}</dd>
  <dt>Run deadline</dt><dd>{{#ASSUMPTION_RUN_DEADLINE_SET}}<code>{{ASSUMPTION_RUN_DEADLINE}}</code>{{/ASSUMPTION_RUN_DEADLINE_SET}}{{#ASSUMPTION_RUN_DEADLINE_UNSET}}(uses startup flag){{/ASSUMPTION_RUN_DEADLINE_UNSET}}</dd>
  <dt>History limit</dt><dd>{{#ASSUMPTION_HISTORY_LIMIT_SET}}{{ASSUMPTION_HISTORY_LIMIT}}{{/ASSUMPTION_HISTORY_LIMIT_SET}}{{#ASSUMPTION_HISTORY_LIMIT_UNSET}}(uses startup flag){{/ASSUMPTION_HISTORY_LIMIT_UNSET}}</dd>
  <dt>History max age</dt><dd>{{#ASSUMPTION_HISTORY_MAX_AGE_SET}}<code>{{ASSUMPTION_HISTORY_MAX_AGE}}</code>{{/ASSUMPTION_HISTORY_MAX_AGE_SET}}{{#ASSUMPTION_HISTORY_MAX_AGE_UNSET}}(uses startup flag){{/ASSUMPTION_HISTORY_MAX_AGE_UNSET}}</dd>
</dl>{{/READONLY}}
