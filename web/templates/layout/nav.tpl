{{%AUTOESCAPE context="HTML"}}<a class="skip-link" href="#main-content">Skip to content</a>
<nav class="rail" aria-label="Primary navigation">
  <a class="rail-logo" href="/" aria-label="Varnel home"><img src="/static/varnel-logo.svg" alt=""></a>
  {{#RAIL_MAIN}}<a class="rail-item{{#ACTIVE}} active{{/ACTIVE}}" href="{{HREF}}"{{#ACTIVE}} aria-current="page"{{/ACTIVE}}>{{>RAIL_ICON}}<span>{{LABEL}}</span>{{#ALERT}}<span class="rail-alert" title="Something in this section needs attention"></span>{{/ALERT}}</a>
  {{/RAIL_MAIN}}<div class="rail-spacer"></div>
  {{#RAIL_PINNED}}<a class="rail-item{{#ACTIVE}} active{{/ACTIVE}}" href="{{HREF}}"{{#ACTIVE}} aria-current="page"{{/ACTIVE}}>{{>RAIL_ICON}}<span>{{LABEL}}</span>{{#ALERT}}<span class="rail-alert" title="Something in this section needs attention"></span>{{/ALERT}}</a>
  {{/RAIL_PINNED}}
</nav>
<header class="topbar">
  <div class="topbar-title"{{#COLONY_NAME_FULL}} title="{{COLONY_NAME_FULL}}"{{/COLONY_NAME_FULL}}>{{TOPBAR_TITLE}}</div>
  {{#LEADER}}<div class="leader-indicator" title="{{LEADER_TOOLTIP}}">
    {{#SOURCE_LINE}}<span class="leader-source">{{SOURCE_LINE}}</span>{{/SOURCE_LINE}}
    <span class="badge {{BADGE_CLASS}}">{{LABEL}}</span>
    {{#THIS_COMB}}<span class="faint">this Comb</span>{{/THIS_COMB}}
    {{#RAFT_STATE}}<span class="faint">raft {{RAFT_STATE}}</span>{{/RAFT_STATE}}
  </div>{{/LEADER}}
  {{#CHIP}}<span class="health-chip" title="{{CHIP_DETAIL}}"><span class="dot {{CHIP_STATE}}"></span>{{CHIP_LABEL}}</span>{{/CHIP}}
  <div class="palette-open" id="palette-open" role="button" tabindex="0" aria-haspopup="dialog" title="Search or run a command (press /)">Search or run a command <span class="kbd">/</span></div>
  <div class="topbar-actions">
    {{#SIGNED_IN}}<span class="topbar-user" title="Signed in as {{USERNAME}} ({{ROLE}})">{{USERNAME}} ({{ROLE}})</span>{{/SIGNED_IN}}
    {{#LOGIN_DISABLED}}<span class="badge disabled-login" title="No PAM service is configured: every page is open, without login, to anyone who can reach this address.">Login disabled</span>{{/LOGIN_DISABLED}}
    {{#CAN_OPERATE}}<a class="btn btn-secondary" href="/machine#join-colony">Add comb</a>
    <a class="btn btn-primary" href="/create?kind=vm">Create cell</a>{{/CAN_OPERATE}}
    {{#AUTH_ENABLED}}<form method="post" action="/logout"><button class="btn" type="submit">Log out</button></form>{{/AUTH_ENABLED}}
  </div>
</header>
{{#TABSTRIP}}<nav class="tabstrip" aria-label="{{SECTION_LABEL}} section pages">
  {{#TAB}}<a href="{{HREF}}"{{#ACTIVE}} class="active" aria-current="page"{{/ACTIVE}}>{{LABEL}}</a>{{/TAB}}
</nav>{{/TABSTRIP}}
