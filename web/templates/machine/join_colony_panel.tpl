{{%AUTOESCAPE context="HTML"}}{{#WINDOW_BOX}}<div class="join-window" id="join-window">
  <h4>Join window</h4>
  {{#JOIN_WINDOW_NOTICE}}<div class="success-banner" role="status">{{JOIN_WINDOW_NOTICE_TEXT}}</div>{{/JOIN_WINDOW_NOTICE}}
  {{#JOIN_WINDOW_ERROR}}<div class="error-line" role="alert">{{JOIN_WINDOW_ERROR_TEXT}}</div>{{/JOIN_WINDOW_ERROR}}
  {{#WINDOW_LIVE}}{{#WINDOW_NOTE}}<p class="muted">{{WINDOW_NOTE_TEXT}}</p>{{/WINDOW_NOTE}}
  <p><strong class="badge ready">Open.</strong> Closes at {{DEADLINE}} ({{REMAINING}} left), opened by {{OPENED_BY}}{{#OPENED_BY_KEY}} using key <code>{{KEY}}</code>{{/OPENED_BY_KEY}}</p>
  <form method="post" action="/machine/join-window/close" class="inline-form"><button class="btn" type="submit">Close now</button></form>{{/WINDOW_LIVE}}
  {{#WINDOW_UNREADABLE}}<div class="error-line" role="alert">{{WINDOW_ERROR_TEXT}}</div>
  <p class="muted">The window's state could not be read. That is not a closed window, and opening one now would act on no information; fix the read first.</p>{{/WINDOW_UNREADABLE}}
  {{#WINDOW_CLOSED}}{{#WINDOW_NOTE}}<div class="error-line" role="alert">{{WINDOW_NOTE_TEXT}}</div>{{/WINDOW_NOTE}}
  <p><strong class="badge stopped">Closed.</strong> This Colony is not accepting new members. Requests sent now will be refused by name.</p>
  <form method="post" action="/machine/join-window/open" class="settings-form join-window-form">
    <div class="form-row"><label for="jw-duration">Duration in seconds (optional)</label>
      <input id="jw-duration" type="number" name="duration_seconds" inputmode="numeric" min="1" step="1" placeholder="900" autocomplete="off"></div>
    <div class="form-actions"><button class="btn btn-primary" type="submit">Open join window</button></div>
    <div class="field-help">A blank duration uses keeperd's configured default and ceiling (<code>colony_join_window_seconds</code> in keeperd.json). A longer request is refused, not shortened.</div>
  </form>{{/WINDOW_CLOSED}}
</div>{{/WINDOW_BOX}}
<div class="join-outgoing">
  <h4>This Comb's own join request</h4>
  <p class="field-help">Joining is driven from the joining Comb with the operator tool (<code>varnelctl join-introduce</code>); there is no form that starts a join here.</p>
  {{#GUIDED_LINK}}<p><a href="/machine/join">Open the guided join flow</a></p>{{/GUIDED_LINK}}
  {{#JOIN_COLONY_ERROR}}<div class="error-line" role="alert">{{JOIN_COLONY_ERROR_TEXT}}</div>{{/JOIN_COLONY_ERROR}}
  {{#JOIN_CANCEL_ERROR}}<div class="error-line" role="alert">The request could not be cancelled: {{JOIN_CANCEL_ERROR_TEXT}}</div>{{/JOIN_CANCEL_ERROR}}
  {{#RESULT}}{{#RESULT_ERROR}}<div class="error-line" role="alert">Request <code>{{REQUEST_ID}}</code>{{#HAS_TARGET}} at <code>{{TARGET}}</code>{{/HAS_TARGET}}: {{ERROR_TEXT}}</div>{{/RESULT_ERROR}}
  {{#RESULT_STATUS}}<p>Request status: <span class="badge {{STATUS}}">{{STATUS}}</span> <span class="faint mono">{{REQUEST_ID}}</span></p>
  {{#PENDING}}<p>Poll for the second PIN on this Comb, as root: <code>/usr/local/sbin/varnelctl join-introduce --request-id {{REQUEST_ID}} --first-code CODE --target {{TARGET}}</code></p>
  <p>Before the Colony's Admin approves, wipe this Comb's own state (<code>tallyd -reset xcb-fcsj-qhli-oxxxb</code>) and restart tallyd with <code>-await-join</code>.</p>
  <p><a class="btn" href="{{REFRESH_HREF}}">Refresh status</a></p>
  <form method="post" action="/machine/join-colony/cancel" class="inline-form">
    <input type="hidden" name="request_id" value="{{REQUEST_ID}}"><input type="hidden" name="target_address" value="{{TARGET}}">
    <button class="btn btn-danger" type="submit">Cancel request</button></form>{{/PENDING}}
  {{#APPROVED}}<p>This Comb was added as a voter. It joins on its own once tallyd runs with <code>-await-join</code>.</p>{{/APPROVED}}
  {{#REJECTED}}<p>The Colony's Admin rejected this request. Nothing on this Comb changed.</p>{{/REJECTED}}
  {{#CANCELLED}}<p>This request was cancelled. Nothing on this Comb changed.</p>{{/CANCELLED}}{{/RESULT_STATUS}}{{/RESULT}}
  {{#NO_RESULT}}{{#ADVERT_LINK}}<p>To see what a Colony publishes before asking to join it: <a href="/machine/colony-advert">Read a Colony's advertisement</a>.</p>{{/ADVERT_LINK}}
  <p class="field-help">On this Comb, as root: <code>/usr/local/sbin/varnelctl join-introduce --target HOST:PORT</code> prints the first code, this Comb's fingerprints and the request id; an Admin of that Colony then verifies and approves it.</p>{{/NO_RESULT}}
</div>
