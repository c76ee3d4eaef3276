{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en" data-theme="dark">
{{>HEAD}}
<body class="app-layout">
{{>NAV}}
<main class="content" id="main-content">
{{>PAGE_HEADER}}
{{#CREATE_FORM}}<section class="panel">
  <h3>Create network</h3>
  <form class="network-create" hx-post="/networks" hx-target="#network-panel" hx-swap="innerHTML" data-progress="Creating network">
    <div class="form-grid">
      <div class="form-row"><label for="network-id">ID</label><input id="network-id" name="id" type="text" required autocomplete="off"></div>
      <div class="form-row"><label for="network-name">Name</label><input id="network-name" name="name" type="text" autocomplete="off">
        <div class="field-help">A display label only; it has no effect on networking.</div></div>
      <div class="form-row"><label for="network-vlan">VLAN ID</label><input id="network-vlan" name="vlan_id" type="number" value="0" min="0" max="4094" step="1">
        <div class="field-help">0 means an untagged bridge.</div></div>
      <div class="form-row"><label for="network-subnet">Subnet</label><input id="network-subnet" name="subnet" type="text" required placeholder="10.60.0.0/24" autocomplete="off">
        <div class="field-help">An IPv4 subnet in CIDR form; Cells get their addresses from it by DHCP.</div></div>
      <div class="form-row"><label for="network-gateway">External gateway (optional)</label><input id="network-gateway" name="external_gateway" type="text" autocomplete="off">
        <div class="field-help">Leave blank for this Comb to provide outbound NAT. Set only when a real router already serves this subnet.</div></div>
    </div>
    <button class="btn btn-primary" type="submit">Create network</button>
  </form>
</section>{{/CREATE_FORM}}
<div id="network-panel">{{>NETWORK_PANEL}}</div>
</main>
{{>FOOTER}}
{{>OP_PROGRESS}}
</body>
</html>
