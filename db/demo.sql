-- Demo data for billing-cron, loaded after db/schema.sql (scripts/demo does both).
--
-- Two firms share the database. The demo organisation,
-- 0a0a0a0a-0000-4000-8000-000000000001, is the one scripts/demo bills: a dozen
-- recurring jobs in every state the run tells apart, and two one-time jobs whose
-- engagement letters bill by milestone. The other organisation,
-- 0b0b0b0b-0000-4000-8000-000000000002, has work that is due as well, and a
-- run for the demo organisation must leave it alone.
--
-- Every date is relative to today's UTC date, so the data set works on any
-- day. Amounts are in minor units: 2500000 is INR 25,000.00.

SET TIME ZONE 'UTC';

BEGIN;

-- Jobs. Ids end in the job's number, so that listings ordered by id follow the
-- order below. Client ids are 0a0a0a0a-0002-... (0b0b0b0b-0002-... for the
-- other organisation).
INSERT INTO jobs (id, org_id, client_id, title, billing_type, recurring_amount_cents, currency,
                  billing_cycle, agreed_fee_cents, is_locked, status, next_billing_on)
VALUES
  -- Due today; three months of sent and paid invoices behind it.
  ('0a0a0a0a-0001-4000-8000-000000000001', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000001', 'Sharma Textiles: bookkeeping',
   'recurring', 2500000, 'INR', 'Monthly', 30000000, false, 'active', current_date),
  -- Quarterly, due two days ago; one invoice paid, the last one overdue.
  ('0a0a0a0a-0001-4000-8000-000000000002', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000002', 'Mehta & Sons: GST returns',
   'recurring', 4500000, 'INR', 'Quarterly', 18000000, false, 'active', current_date - 2),
  -- Not billed for three months: one run raises one invoice, not three.
  ('0a0a0a0a-0001-4000-8000-000000000003', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000003', 'Kapoor Logistics: payroll',
   'recurring', 1800000, 'INR', 'Monthly', 21600000, false, 'active',
   (current_date - interval '3 months')::date),
  -- No recurring amount: billed its agreed fee instead.
  ('0a0a0a0a-0001-4000-8000-000000000004', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000004', 'Joshi Retail: fixed-fee accounts',
   'recurring', 0, 'INR', 'Monthly', 1500000, false, 'active', current_date - 1),
  -- A client billed in US dollars.
  ('0a0a0a0a-0001-4000-8000-000000000005', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000005', 'Fernandes Holdings: US GAAP pack',
   'recurring', 150000, 'USD', 'Monthly', 1800000, false, 'active', current_date - 5),
  -- Locked while its terms are renegotiated.
  ('0a0a0a0a-0001-4000-8000-000000000006', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000006', 'Iyer Clinics: audit retainer',
   'recurring', 3500000, 'INR', 'Monthly', 42000000, true, 'active', current_date - 5),
  -- Paused by the client.
  ('0a0a0a0a-0001-4000-8000-000000000007', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000007', 'Banerjee Exports: TDS returns',
   'recurring', 2000000, 'INR', 'Quarterly', 8000000, false, 'paused', current_date - 20),
  -- Finished; its next date was never cleared.
  ('0a0a0a0a-0001-4000-8000-000000000008', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000008', 'Desai Foods: annual accounts',
   'recurring', 1200000, 'INR', 'Monthly', 14400000, false, 'completed', current_date - 10),
  -- Not due yet.
  ('0a0a0a0a-0001-4000-8000-000000000009', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000009', 'Nair Hospitality: virtual CFO',
   'recurring', 7500000, 'INR', 'Monthly', 90000000, false, 'active', current_date + 12),
  ('0a0a0a0a-0001-4000-8000-000000000010', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000010', 'Pillai Trust: TDS returns',
   'recurring', 1000000, 'INR', 'Quarterly', 4000000, false, 'active', current_date + 40),
  -- No next billing date set: never billed by the run.
  ('0a0a0a0a-0001-4000-8000-000000000011', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000011', 'Reddy Constructions: advisory',
   'recurring', 5000000, 'INR', 'Monthly', 60000000, false, 'active', NULL),
  -- Due, but this month's draft was already raised by hand (below).
  ('0a0a0a0a-0001-4000-8000-000000000012', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000012', 'Gupta Pharma: MIS reports',
   'recurring', 2200000, 'INR', 'Monthly', 26400000, false, 'active', current_date),
  -- One-time jobs, billed by the milestones of their engagement letters.
  ('0a0a0a0a-0001-4000-8000-000000000013', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000013', 'Malhotra Industries: incorporation',
   'one-time', NULL, 'INR', NULL, 10000000, false, 'active', NULL),
  ('0a0a0a0a-0001-4000-8000-000000000014', '0a0a0a0a-0000-4000-8000-000000000001',
   '0a0a0a0a-0002-4000-8000-000000000014', 'Chopra Ventures: due diligence',
   'one-time', NULL, 'INR', NULL, 22500000, false, 'active', NULL),

  -- The other organisation: due work of its own.
  ('0b0b0b0b-0001-4000-8000-000000000001', '0b0b0b0b-0000-4000-8000-000000000002',
   '0b0b0b0b-0002-4000-8000-000000000001', 'Rao Garments: bookkeeping',
   'recurring', 2000000, 'INR', 'Monthly', 24000000, false, 'active', current_date - 1),
  ('0b0b0b0b-0001-4000-8000-000000000002', '0b0b0b0b-0000-4000-8000-000000000002',
   '0b0b0b0b-0002-4000-8000-000000000002', 'Kulkarni Foods: GST returns',
   'recurring', 3000000, 'INR', 'Quarterly', 12000000, false, 'active', current_date),
  ('0b0b0b0b-0001-4000-8000-000000000003', '0b0b0b0b-0000-4000-8000-000000000002',
   '0b0b0b0b-0002-4000-8000-000000000003', 'Shetty Realty: incorporation',
   'one-time', NULL, 'INR', NULL, 8000000, false, 'active', NULL);

-- Invoices already on the books.
INSERT INTO invoices (org_id, client_id, job_id, invoice_no, period, amount_cents, currency,
                      raised_on, due_on, status, billing_trigger, line_description, invoice_kind)
SELECT j.org_id, j.client_id, j.id,
       'INV-' || to_char(h.raised_on, 'YYYYMMDD') || '-093000',
       COALESCE(h.period, to_char(h.raised_on, 'YYYY-MM')),
       h.amount_cents, j.currency, h.raised_on, h.due_on, h.status::invoice_status,
       COALESCE(h.billing_trigger, j.billing_cycle),
       COALESCE(h.line_description, 'Professional fees — ' || to_char(h.raised_on, 'Mon YYYY')),
       h.invoice_kind
FROM (VALUES
  -- Sharma Textiles: two months paid, last month's sent.
  ('0a0a0a0a-0001-4000-8000-000000000001'::uuid, (current_date - interval '3 months')::date,
   2500000, 'paid', 'periodic', NULL, NULL, NULL, NULL::date),
  ('0a0a0a0a-0001-4000-8000-000000000001', (current_date - interval '2 months')::date,
   2500000, 'paid', 'periodic', NULL, NULL, NULL, NULL),
  ('0a0a0a0a-0001-4000-8000-000000000001', (current_date - interval '1 month')::date,
   2500000, 'sent', 'periodic', NULL, NULL, NULL, NULL),
  -- Mehta & Sons: two quarters ago paid, last quarter overdue.
  ('0a0a0a0a-0001-4000-8000-000000000002', (current_date - 2 - interval '6 months')::date,
   4500000, 'paid', 'periodic', NULL, NULL, NULL, NULL),
  ('0a0a0a0a-0001-4000-8000-000000000002', (current_date - 2 - interval '3 months')::date,
   4500000, 'overdue', 'periodic', NULL, NULL, NULL, NULL),
  -- Kapoor Logistics: paid four months ago, nothing since.
  ('0a0a0a0a-0001-4000-8000-000000000003', (current_date - interval '4 months')::date,
   1800000, 'paid', 'periodic', NULL, NULL, NULL, NULL),
  -- Gupta Pharma: last month paid, and this month's draft raised by hand
  -- (on the 1st, so its period is always the current one).
  ('0a0a0a0a-0001-4000-8000-000000000012', (current_date - interval '1 month')::date,
   2200000, 'paid', 'periodic', NULL, NULL, NULL, NULL),
  ('0a0a0a0a-0001-4000-8000-000000000012', date_trunc('month', current_date)::date,
   2200000, 'draft', 'periodic', NULL, NULL, NULL, NULL),
  -- Malhotra Industries: the advance milestone, invoiced and sent.
  ('0a0a0a0a-0001-4000-8000-000000000013', current_date - 20,
   4000000, 'sent', 'milestone', 'Advance', 'Advance', 'Incorporation package - Advance',
   current_date - 20),
  -- The other organisation: last month's bookkeeping, paid.
  ('0b0b0b0b-0001-4000-8000-000000000001', (current_date - interval '1 month')::date,
   2000000, 'paid', 'periodic', NULL, NULL, NULL, NULL)
) AS h (job_id, raised_on, amount_cents, status, invoice_kind, period, billing_trigger,
        line_description, due_on)
JOIN jobs j ON j.id = h.job_id;

-- Engagement-letter billing groups: priced services, and milestones that each
-- bill a share of the services' total on their due date.
INSERT INTO engagement_letter_billing_groups (org_id, job_id, engagement_letter_id, name,
                                              billing_mode, services_json, milestones_json)
VALUES
  -- INR 100,000 in three parts; the advance is already invoiced, filing is
  -- due, completion is next month.
  ('0a0a0a0a-0000-4000-8000-000000000001', '0a0a0a0a-0001-4000-8000-000000000013',
   '0a0a0a0a-0003-4000-8000-000000000001', 'Incorporation package', 'one-time',
   jsonb_build_array(
     jsonb_build_object('service_key', 'incorporation', 'service_title', 'Company incorporation',
                        'currency', 'INR', 'price_cents', 6000000, 'billing_unit', 'fixed',
                        'price_label', 'INR 60,000'),
     jsonb_build_object('service_key', 'gst_registration', 'service_title', 'GST registration',
                        'currency', 'INR', 'price_cents', 1500000, 'billing_unit', 'fixed',
                        'price_label', 'INR 15,000'),
     jsonb_build_object('service_key', 'trademark', 'service_title', 'Trademark filing',
                        'currency', 'INR', 'price_cents', 2500000, 'billing_unit', 'fixed',
                        'price_label', 'INR 25,000')),
   jsonb_build_array(
     jsonb_build_object('id', 'm1', 'label', 'Advance', 'share', 40,
                        'due_date', to_char(current_date - 20, 'YYYY-MM-DD')),
     jsonb_build_object('id', 'm2', 'label', 'On filing', 'share', 40,
                        'due_date', to_char(current_date - 2, 'YYYY-MM-DD')),
     jsonb_build_object('id', 'm3', 'label', 'On completion', 'share', 20,
                        'due_date', to_char(current_date + 30, 'YYYY-MM-DD')))),
  -- INR 225,000 of fees (expenses at actuals carry no price); kick-off and
  -- draft report are due, the final report in three weeks.
  ('0a0a0a0a-0000-4000-8000-000000000001', '0a0a0a0a-0001-4000-8000-000000000014',
   '0a0a0a0a-0003-4000-8000-000000000002', 'Series A due diligence', 'one-time',
   jsonb_build_array(
     jsonb_build_object('service_key', 'financial_dd', 'service_title', 'Financial due diligence',
                        'currency', 'INR', 'price_cents', 15000000, 'billing_unit', 'fixed',
                        'price_label', 'INR 150,000'),
     jsonb_build_object('service_key', 'tax_dd', 'service_title', 'Tax due diligence',
                        'currency', 'INR', 'price_cents', 7500000, 'billing_unit', 'fixed',
                        'price_label', 'INR 75,000'),
     jsonb_build_object('service_key', 'expenses', 'service_title', 'Out-of-pocket expenses',
                        'currency', 'INR', 'price_cents', 0, 'billing_unit', 'actuals',
                        'price_label', 'At actuals')),
   jsonb_build_array(
     jsonb_build_object('id', 'm1', 'label', 'Kick-off', 'share', 50,
                        'due_date', to_char(current_date - 7, 'YYYY-MM-DD')),
     jsonb_build_object('id', 'm2', 'label', 'Draft report', 'share', 30,
                        'due_date', to_char(current_date, 'YYYY-MM-DD')),
     jsonb_build_object('id', 'm3', 'label', 'Final report', 'share', 20,
                        'due_date', to_char(current_date + 21, 'YYYY-MM-DD')))),
  -- The other organisation: an advance that is due.
  ('0b0b0b0b-0000-4000-8000-000000000002', '0b0b0b0b-0001-4000-8000-000000000003',
   '0b0b0b0b-0003-4000-8000-000000000001', 'Incorporation package', 'one-time',
   jsonb_build_array(
     jsonb_build_object('service_key', 'incorporation', 'service_title', 'Company incorporation',
                        'currency', 'INR', 'price_cents', 8000000, 'billing_unit', 'fixed',
                        'price_label', 'INR 80,000')),
   jsonb_build_array(
     jsonb_build_object('id', 'm1', 'label', 'Advance', 'share', 50,
                        'due_date', to_char(current_date - 3, 'YYYY-MM-DD')),
     jsonb_build_object('id', 'm2', 'label', 'On completion', 'share', 50,
                        'due_date', to_char(current_date + 30, 'YYYY-MM-DD'))));

-- Each job's billed total (its sent, paid and overdue invoices) and what is
-- left of its agreed fee, as the back end keeps them.
UPDATE jobs j
SET billed_ytd_cents = b.billed,
    budget_left_cents = greatest(COALESCE(j.agreed_fee_cents, 0) - b.billed, 0)
FROM (SELECT j2.id,
             COALESCE(sum(i.amount_cents)
                        FILTER (WHERE i.status IN ('sent', 'paid', 'overdue')), 0) AS billed
      FROM jobs j2 LEFT JOIN invoices i ON i.job_id = j2.id
      GROUP BY j2.id) b
WHERE b.id = j.id;

COMMIT;
