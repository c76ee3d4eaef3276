{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
<p class="muted apikey-intro">Keys authenticate calls to keeperd's external API. Creating the first key turns API-key authentication on for every node of the cluster, permanently: it stays on even when every key is later revoked.</p>
{{#FIRST_KEY_WARNING}}<section class="apikey-warning" id="apikey-first-warning" role="note">
  <h3>What the first key does</h3>
  <ul>
    <li>API-key authentication switches on across the whole Colony at once.</li>
    <li>This Comb is provisioned automatically: keeperd's <code>peer_api_key</code> in <code>/usr/local/etc/varnel/keeperd.json</code> and the front end's <code>manager_api_key</code> in <code>/usr/local/etc/varnel/frontend.json</code> are set to the new key.</li>
    <li>Every other Comb needs a credential of its own. Combs that predate automatic peer credentials need the root-run <code>varnelctl peer-credential-backfill</code>, on the leader first and then on each member.</li>
    <li>If the automatic step fails, edit those two files by hand: <code>/usr/local/etc/varnel/keeperd.json</code> with <code>peer_api_key</code>, and <code>/usr/local/etc/varnel/frontend.json</code> with <code>manager_api_key</code>.</li>
    <li>Do not copy this key to other Combs.</li>
    <li>A Colony without a restart-guardrail token should get one on the leader first.</li>
  </ul>
</section>{{/FIRST_KEY_WARNING}}
<section class="panel apikey-create">
  <h3>Create a key</h3>
  <form hx-post="/apikeys" hx-target="#apikey-panel" hx-swap="innerHTML" class="apikey-form">
    <div class="form-row"><label for="apikey-name">Name</label>
      <input id="apikey-name" name="name" type="text" autocomplete="off" spellcheck="false" required></div>
    <div class="form-row"><label for="apikey-role">Role</label>
      <select id="apikey-role" name="role">
        <option value="viewer" selected>Viewer</option>
        <option value="operator">Operator</option>
        <option value="admin">Admin</option>
      </select></div>
    <div class="form-row"><button class="btn btn-primary" type="submit">Create key</button></div>
  </form>
</section>
<section class="panel" id="apikey-panel">
{{>APIKEY_PANEL}}
</section>
</main>
{{>FOOTER}}
</body>
</html>
