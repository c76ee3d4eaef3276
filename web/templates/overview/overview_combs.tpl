{{%AUTOESCAPE context="HTML"}}<section class="panel ov-combs" id="ov-combs">
<div class="ov-digest"><span class="badge {{DIGEST_CLASS}}">{{DIGEST_LABEL}}</span> <span class="muted">{{DIGEST_DETAIL}}</span></div>
<div class="ov-combs-head">
<h3>Combs</h3>
<div class="ov-segmented" role="group" aria-label="How the Combs are shown">{{#VIEW_LINK}}<a href="/?combview={{NAME}}" hx-get="/overview/combs?view={{NAME}}" hx-target="#ov-combs" hx-select="#ov-combs" hx-swap="outerHTML" role="button" aria-pressed="{{PRESSED}}"{{#ACTIVE}} class="active"{{/ACTIVE}}>{{LABEL}}</a>{{/VIEW_LINK}}</div>
</div>
{{>OVERVIEW_COMBS_BODY}}
</section>
