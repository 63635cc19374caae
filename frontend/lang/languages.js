// The languages, in the order of the language buttons: the one list to extend for a new language
// (its table goes in lang/<code>.js). The build makes the tray menu's table from this list, so it
// stays plain JSON between the outer brackets; "tray" holds the tray's seven texts: not connected,
// connected, connect, disconnect, open, quit, and the network's sign-in page.
window.OVL_LANGS = [
  {"code": "en", "tray": ["Not connected", "Connected", "Connect", "Disconnect", "Open OvelinDNS", "Quit OvelinDNS", "This network needs you to sign in"]},
  {"code": "fr", "tray": ["Non connecté", "Connecté", "Connecter", "Déconnecter", "Ouvrir OvelinDNS", "Quitter OvelinDNS", "Ce réseau vous demande de vous connecter"]},
  {"code": "es", "tray": ["Sin conexión", "Conectado", "Conectar", "Desconectar", "Abrir OvelinDNS", "Salir de OvelinDNS", "Esta red te pide iniciar sesión"]},
  {"code": "nl", "tray": ["Niet verbonden", "Verbonden", "Verbinden", "Verbinding verbreken", "OvelinDNS openen", "OvelinDNS afsluiten", "Dit netwerk vraagt je je aan te melden"]},
  {"code": "de", "tray": ["Nicht verbunden", "Verbunden", "Verbinden", "Trennen", "OvelinDNS öffnen", "OvelinDNS beenden", "Dieses Netzwerk verlangt eine Anmeldung"]}
];
