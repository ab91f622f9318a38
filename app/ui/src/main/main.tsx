import { mountPage } from "../shared/mountPage";
import { MainPage } from "./MainPage";

mountPage(MainPage);
