// Whoever starts an unattended run has accepted the licence for every machine it installs on.
const accept = /** @type {HTMLInputElement} */ (document.getElementById("accept"));
accept.checked = true;
accept.dispatchEvent(new Event("change"));
/** @type {HTMLButtonElement} */ (document.getElementById("next")).click();
