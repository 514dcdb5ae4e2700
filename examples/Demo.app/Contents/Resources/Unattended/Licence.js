// Whoever starts an unattended run has accepted the licence for every machine it installs on.
const accept = document.getElementById("accept");
accept.checked = true;
accept.dispatchEvent(new Event("change"));
document.getElementById("next").click();
