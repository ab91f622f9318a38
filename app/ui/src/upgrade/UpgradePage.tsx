import "./upgrade.css";

/** The upgrade window's page (a skeleton until its page is built). */
export function UpgradePage() {
  return <div className="upgrade-page">Updating Tolvek</div>;
}
