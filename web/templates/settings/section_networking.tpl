{{%AUTOESCAPE context="HTML"}}<section class="machine-section" id="machine-networking" aria-labelledby="machine-networking-title">
<h2 id="machine-networking-title">Networking</h2>
<div class="panel"><h3>Network interface <span class="hint" tabindex="0" role="note" aria-label="The host interfaces that managed networks use for VLAN trunking and for outbound NAT, and the DNS server handed out by DHCP." title="The host interfaces that managed networks use for VLAN trunking and for outbound NAT, and the DNS server handed out by DHCP.">?</span></h3>
  <div id="nodeconfig-panel">{{>NODECONFIG_PANEL}}</div></div>
<div class="panel"><h3>VM firewall overrides <span class="hint" tabindex="0" role="note" aria-label="Pausing suspends enforcement of a VM's firewall rules (everything is allowed) without discarding them. Only VMs assigned to this node are listed." title="Pausing suspends enforcement of a VM's firewall rules (everything is allowed) without discarding them. Only VMs assigned to this node are listed.">?</span></h3>
  <div id="machine-vms-panel">{{>MACHINE_VMS_PANEL}}</div></div>
</section>
