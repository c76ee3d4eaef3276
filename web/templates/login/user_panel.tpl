{{%AUTOESCAPE context="HTML"}}{{#USER_ERROR}}<div class="error-line" id="user-error" role="alert">{{TEXT}}</div>{{/USER_ERROR}}
{{#USER_SUCCESS}}<div class="success-banner" id="user-success" role="status">{{TEXT}}</div>{{/USER_SUCCESS}}
<div class="table-wrap">
<table class="users-table">
  <thead><tr><th>Username</th><th>Role</th><th>Actions</th></tr></thead>
  <tbody>
  {{#USER}}<tr>
    <td class="mono">{{USERNAME}}</td>
    <td>{{#ROLE_FORM}}<form hx-post="/users/{{USER_PATH}}/role" hx-target="#user-panel" hx-swap="innerHTML">
        <select name="role" aria-label="Role of {{USERNAME}}">
          <option value="admin"{{#ADMIN}} selected{{/ADMIN}}>admin</option>
          <option value="operator"{{#OPERATOR}} selected{{/OPERATOR}}>operator</option>
          <option value="viewer"{{#VIEWER}} selected{{/VIEWER}}>viewer</option>
        </select>
        <button class="btn btn-secondary" type="submit">Save role</button>
      </form>{{/ROLE_FORM}}{{#ROLE_BADGE}}<span class="badge">{{ROLE}}</span>{{/ROLE_BADGE}}</td>
    <td><div class="user-actions">
      {{#CAN_CHANGE}}<details class="user-password">
        <summary>Change password</summary>
        <form hx-post="/users/{{USER_PATH}}/password" hx-target="#user-panel" hx-swap="innerHTML">
          <div class="form-row"><label>Your own login password ({{ACTING}})
            <input type="password" name="current_password" autocomplete="current-password" required></label></div>
          <div class="form-row"><label>New password for {{USERNAME}} (at least 8 characters)
            <input type="password" name="new_password" autocomplete="new-password" minlength="8" required></label></div>
          <div class="form-row"><label>Confirm the new password
            <input type="password" name="confirm_password" autocomplete="new-password" minlength="8" required></label></div>
          <button class="btn btn-primary" type="submit">Change password</button>
        </form>
      </details>{{/CAN_CHANGE}}
      {{#CAN_REMOVE}}<button class="btn btn-danger" type="button" hx-delete="/users/{{USER_PATH}}" hx-target="#user-panel" hx-swap="innerHTML"
        hx-confirm="Remove {{USERNAME}} from the role map? The account itself on the Comb is not touched.">Remove</button>{{/CAN_REMOVE}}
    </div></td>
  </tr>{{/USER}}
  {{#NO_USERS}}<tr><td colspan="3" class="empty-state">No accounts</td></tr>{{/NO_USERS}}
  </tbody>
</table>
</div>
{{#ADD_FORM}}<div class="user-add">
  <h3>Add account</h3>
  <form hx-post="/users" hx-target="#user-panel" hx-swap="innerHTML">
    <div class="form-grid">
      <div class="form-row"><label for="add-username">Username</label>
        <input id="add-username" name="username" type="text" autocomplete="off" autocapitalize="none" spellcheck="false" required></div>
      <div class="form-row"><label for="add-role">Role</label>
        <select id="add-role" name="role">
          <option value="admin">admin</option>
          <option value="operator">operator</option>
          <option value="viewer" selected>viewer</option>
        </select></div>
    </div>
    <button class="btn btn-primary" type="submit">Add</button>
  </form>
  <p class="faint">Adding a user name grants it a role; it does not create an account. The account must already exist on this Comb and log in through its PAM service.</p>
</div>{{/ADD_FORM}}
