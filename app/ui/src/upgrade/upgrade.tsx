import { mountPage } from "../shared/mountPage";
import { UpgradePage } from "./UpgradePage";

mountPage(UpgradePage);
