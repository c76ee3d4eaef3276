{{%AUTOESCAPE context="HTML"}}
<section class="panel" id="pending-join-requests">
  <h2>Pending join requests</h2>
</section>
