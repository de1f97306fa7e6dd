// Shows the reply of "status" until the real interface is built into the program.
(function () {
  "use strict";
  var lead = document.getElementById("lead");
  var out = document.getElementById("status");
  window.main.App.Call("status", "{}").then(
    function (reply) {
      lead.textContent = "Brelvane is running. Its status:";
      out.textContent = JSON.stringify(JSON.parse(reply), null, 2);
    },
    function (error) {
      lead.textContent = "Couldn’t reach Brelvane: " + error.message;
    }
  );
})();
