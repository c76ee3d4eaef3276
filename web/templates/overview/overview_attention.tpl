{{%AUTOESCAPE context="HTML"}}<section class="panel ov-attention-panel" aria-labelledby="ov-attention-head">
<h3 id="ov-attention-head">Needs attention</h3>
<div class="ov-attention" id="ov-attention" hx-get="/overview/attention" hx-trigger="every 10s [document.visibilityState === 'visible']" hx-select="#ov-attention" hx-swap="outerHTML">
{{#ITEM}}<div class="ov-att-row" data-state="{{STATE}}"><span class="dot {{STATE}}" title="{{STATE}}"></span><span class="ov-hidden">{{STATE}}</span> <b>{{SUBJECT}}</b>{{SENTENCE}}{{#DETAIL}} <em class="faint">{{DETAIL_TEXT}}</em>{{/DETAIL}}{{#LINK}} <a class="ov-att-action" href="{{HREF}}">{{ACTION}}</a>{{/LINK}}</div>
{{/ITEM}}{{#EMPTY}}<div class="ov-att-row ov-att-empty muted">Nothing needs attention.</div>{{/EMPTY}}
</div>
</section>
