// Where this build's update checks go, fixed when the application is built in the
// configuration the shell embeds, and what the automatic-check switch tells the user of it.
import appConfig from "../../../config/app.json";

/** Without a key to check its updates' signatures with, a build checks nothing. */
export const BUILD_HAS_UPDATE_KEY = appConfig.updater.pubkey.trim() !== "";

/** What such a build says where its updates would be offered. */
export const UPDATES_NOT_SET_UP = "Updates are not set up for this build";

/** The host of the configured update feed, or null when its address is not a URL. */
export function configuredUpdateHost(endpoint: string | undefined = appConfig.updater.endpoints[0]): string | null {
  try {
    return new URL(endpoint ?? "").host || null;
  } catch {
    return null;
  }
}

/** What an update check sends and to whom; the host is named only where checks can happen. */
export function updateCheckDisclosure(host: string | null): string {
  const server = host === null ? "Tolvek's update server" : `Tolvek's update server (${host})`;
  return (
    `Update checks contact ${server}, which sees your IP address. ` +
    "Your current version and architecture are used on this computer to choose an update. " +
    "Meeting audio and transcripts are not sent."
  );
}
