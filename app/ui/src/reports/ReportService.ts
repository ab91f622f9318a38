// The report service's address is the one the shell lets the main window post to, so the
// page and the access rules can never disagree.
import mainCapability from "../../../config/capabilities/default.json";

export const REPORTS_PATH = "/api/v1/reports";

export const reportsEndpoint: string = mainCapability.scopes.http[0];
